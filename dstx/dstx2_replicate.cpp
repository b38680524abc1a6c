// Replicate exports: a context on a started source session that copies BLOBs (push or
// pull) or a file or BLOB range into a file, server to server over the source
// server's remote connection ("RemoteConnect", "OpenRemoteSession"), and sums the
// link and operation statistics of every copy.
#include <cstdio>
#include <cstring>
#include <string>
#include <new>

#include "dstx2_buffer.h"
#include "dstx2_operation.h"
#include "dstx2_status.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_credential.h"
#include "engine/sq_error.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_statistics.h"
#include "base/tl_observe.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_replicate.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_mutex_hold.h"
#include "trans/sq_trans_remote_connect.h"
#include "trans/sq_trans_replicate_blob_v2.h"

namespace {

// A context moves from created to started to finished. Start refuses only the started state, so a
// finished context can be started again. The destroyed value is written just before the memory is
// released.
enum : uint32_t {
    DSTX_REPLICATE_CREATED = 0x5D6E287,
    DSTX_REPLICATE_STARTED = 0xF61A551,
    DSTX_REPLICATE_FINISHED = 0xF573D98,
    DSTX_REPLICATE_DESTROYED = 0x7067A1F,
};

// The live pair marks the first and last fields of a context, so a stray write at either end shows
// up in check(). Each dead value is the bitwise complement of its live one: 0xDCA3FF06 becomes
// 0x235C00F9.
constexpr uint32_t kReplicateMagic1 = 0xDCA3FF06;
constexpr uint32_t kReplicateMagic2 = 0xE38C11D7;
constexpr uint32_t kReplicateDead1 = 0x235C00F9;
constexpr uint32_t kReplicateDead2 = 0x1C73EE28;

// Flag bits of the exports. Each export passes dstx2_api_call a mask of the bits it takes, so a
// new flag has to be added to the mask of every export that should accept it.
constexpr uint64_t kFlagSkipCompression = 0x80;
constexpr uint64_t kFlagSkipCompact = 0x200;
constexpr uint64_t kFlagNoReferenceUpdate = 0x1000;
constexpr uint64_t kFlagSocketAllowed = 0x8000;
constexpr uint64_t kFlagStartAccepted = 0x10000;

}  // namespace

// The context owns its mutex, observer and feature set and releases them in destroy. The session
// and the handles are borrowed. The mutex covers the state, the sums, the observer and the ended
// text; the magic numbers are read before it is taken.
struct dstx_replicate {
    uint32_t magic1;
    dstx_session *session;             // the source
    // Borrowed, and left in place by finish until the next start replaces it. The caller can
    // destroy the handle in the meantime, which is why copy_blob checks it again.
    dstx_handle *target_handle;        // set by start
    dstx_session *server_session;      // set only by a local start
    dstx_handle *source_handle;        // the session's handle: tag width and log
    tl_mutex_t *mutex;                 // "DSTX Replicate"
    uint32_t state;
    // One observer serves every copy of the context. It is cleared before a copy, because values
    // left from the copy before would be added to the sums a second time.
    tl_observe_t *observe;             // values reported by each copy
    // Bytes summed over the copies since the last successful start. They stay readable after
    // finish.
    uint64_t pre_dedup_tx;
    uint64_t actual_tx;
    uint64_t actual_rx;
    bool statistics_invalid;           // a reported value was not a number
    // Null until the first successful start. It outlives finish so that operation statistics can
    // still be asked for, and the next start replaces it.
    sq_server_features_t *features;    // of the target
    // SQ_QNP_UNKNOWN until a start succeeds, then the version that RemoteConnect agreed on.
    int32_t qnp_version;
    sq_operation_statistics_t operation_sum;
    char ended[512];                   // why the source server ended the session; "" while it has not
    uint32_t magic2;
};

namespace {

// Returns 0 for a usable context, else the status of the refusal. It has to run before the mutex
// is taken, since the mutex is itself reached through the context.
uint32_t check(const char *name, const dstx_replicate *replicate, char **text) {
    if (replicate == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL replicate context passed.", name);
    if (replicate->magic1 != kReplicateMagic1 || replicate->magic2 != kReplicateMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted replicate context passed.",
                                name);
    return 0;
}

// Common frame of the exports that work on a context: the context check runs inside
// dstx2_api_call, ahead of `work`. The mutex is not taken here; `work` takes it itself, because
// destroy must let go of the mutex before destroying it.
template <typename Work>
uint32_t on_replicate(const char *name, dstx_replicate *replicate, uint64_t flags, uint64_t mask, char **text,
                      Work &&work) {
    return dstx2_api_call(name, text, true, flags, mask, [&]() -> uint32_t {
        if (uint32_t status = check(name, replicate, text)) return status;
        return work();
    });
}

log_t *log_of(const dstx_replicate *replicate) { return replicate->source_handle->log; }

sq_session_handle *session_of(const dstx_replicate *replicate) { return replicate->session->session_handle; }

bool session_is_remote(const dstx_replicate *replicate) {
    return sq_session_handle_get_type(session_of(replicate)) == SQ_SESSION_HANDLE_REMOTE;
}

// The transaction of the source session's own connection. Remote-session requests and buffer
// copies travel on it, so callers first make sure that the session is remote.
transact_t *source_transaction(const dstx_replicate *replicate) {
    return sq_client_get_transaction(sq_session_handle_get_client(session_of(replicate)));
}

// A handle without an engine counts as not remote, so start refuses it with the ordinary message
// instead of asking a null engine for its type.
bool handle_is_remote(const dstx_handle *handle) {
    return handle->engine != nullptr && sq_handle_get_type(handle->engine) == SQ_HANDLE_REMOTE;
}

// Call with the mutex held, so that the state cannot change between this test and the work that
// relies on it. A finished context is refused just like one that was never started.
uint32_t refuse_not_started(const char *name, const dstx_replicate *replicate, char **text) {
    if (replicate->state == DSTX_REPLICATE_STARTED) return 0;
    return dstx2_api_refuse(text, DSTX2_STATUS_NOT_STARTED, "%s() failed: Replicate not started.", name);
}

// Called by create and by a successful start, not by finish or a failed start. The figures of a
// finished run therefore stay until the next run really begins.
void reset_sums(dstx_replicate *replicate) {
    replicate->pre_dedup_tx = replicate->actual_tx = replicate->actual_rx = 0;
    replicate->statistics_invalid = false;
    sq_operation_statistics_init(&replicate->operation_sum);
}

// Adds the link values a copy reported (under `prefix`'s names) and its operation
// statistics; a value that is not a number spoils the link sums only.
void add_observed(dstx_replicate *replicate, const char *prefix) {
    // The order matters: index 0, 1 and 2 here feed pre_dedup_tx, actual_tx and actual_rx below.
    // With the prefix "File " the second name looked up is "File Actual Tx (bytes)".
    static constexpr const char *kNames[] = {"Pre-dedup Tx (bytes)", "Actual Tx (bytes)", "Actual Rx (bytes)"};
    // The zeros stand for values that a copy did not report, so adding them later changes nothing.
    uint64_t values[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        // The longest name in use, "File Pre-dedup Tx (bytes)", takes 25 characters and the
        // terminator.
        char description[64];
        std::snprintf(description, sizeof description, "%s%s", prefix, kNames[i]);
        tl_observe_value_t entry{};
        tl_observe_get_value(replicate->observe, description, 0, &entry);
        // A copy that did not measure a value (a pull sends no pre-dedup bytes) adds
        // nothing; only a value that is there but is not a number spoils the sums.
        if (std::strcmp(entry.value, TL_OBSERVE_UNAVAILABLE) == 0) continue;
        // A non-null result means that the text did not parse. The flag then keeps out this copy's
        // other values too: if the first two parse and the third does not, none of the three is
        // added.
        if (tl_string_to_u64(entry.value, &values[i]) != nullptr) {
            replicate->statistics_invalid = true;
            break;
        }
    }
    // The flag stays set until reset_sums, so after one bad value later copies add nothing to the
    // link sums either. Adding only after the loop keeps the three sums in step with each other.
    if (!replicate->statistics_invalid) {
        replicate->pre_dedup_tx += values[0];
        replicate->actual_tx += values[1];
        replicate->actual_rx += values[2];
    }
    // Reached even when the link values were spoiled. The target's feature set decides whether the
    // observer holds operation statistics worth reading.
    if (replicate->features != nullptr &&
        sq_server_features_has(replicate->features, SQ_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS)) {
        // The figures of this copy go into a fresh structure first and are then accumulated, so
        // the running sum is not overwritten by the observer's values.
        sq_operation_statistics_t copy;
        sq_operation_statistics_init(&copy);
        sq_operation_statistics_from_observe(&copy, replicate->observe);
        sq_operation_statistics_accumulate(&replicate->operation_sum, &copy);
    }
}

// Compares whole method names: "SHA-None" gives false, "TLS-SHA256-AES256" gives true. A name
// outside the three listed counts as encrypting, so a new method without encryption must be added
// here.
bool encrypts(const sq_credential_t *credential) {
    const char *method = sq_credential_get_method_name(credential);
    return std::strcmp(method, "None") != 0 && std::strcmp(method, "SHA-None") != 0 &&
           std::strcmp(method, "SHA256-None") != 0;
}

// RemoteConnect to the target, then OpenRemoteSession; a session that cannot open
// (other than by a lost connection) disconnects again.
errstack_t *connect_target(dstx_replicate *replicate, const dstx_handle *target, sq_server_features_t **features,
                           int32_t *agreed) {
    const sq_connect_info_t *info = target->info;
    transact_t *transaction = source_transaction(replicate);
    const char *source_id = rope_get_string(replicate->source_handle->info->server_name);
    const char *target_id = rope_get_string(info->server_name);
    const char *host = rope_get_string(info->host);
    // Checked before RemoteConnect and before the credential text is fetched, so a refusal can
    // return at once with nothing to disconnect, wipe or free.
    errstack_t *error = sq_trans_replicate_check_source(transaction, source_id, target_id, host, info->port);
    if (error != nullptr) return error;
    // The source server receives the target's credential: over a connection that does
    // not encrypt it travels in clear.
    const sq_credential_t *source_credential = replicate->source_handle->info->credential;
    // This only warns; the connect goes ahead.
    if (source_credential != nullptr && !encrypts(source_credential))
        log_printf(log_of(replicate), LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "%s",
                   "The target server's credential is sent to the source server over a connection that does "
                   "not encrypt.");
    // Receives the feature names that RemoteConnect reports for the target. The feature set is
    // built from them, so the rope is destroyed only after that.
    rope_t *names = rope_create("");
    rope_t *secret = sq_credential_get_text(info->credential);
    error = sq_trans_remote_connect_client(transaction, target_id, host, info->port,
                                           sq_credential_get_method_name(info->credential), rope_get_string(secret),
                                           "QNP4", names, agreed);
    // The plain credential text is wiped as soon as the request is done and before the error is
    // looked at, so it is cleared on failure as well as on success.
    rope_zero(secret);
    rope_destroy(secret);
    if (error == nullptr) {
        *features = sq_server_features_create(log_of(replicate), 0, names);
        // The feature set already exists at this point. If the open fails, the caller gets an
        // error together with a non-null `features` and has to destroy it.
        error = sq_trans_open_remote_session_client(transaction);
        // After SQ_ERROR_NETWORK there is no connection left to carry a disconnect request. For
        // other errors the disconnect undoes the RemoteConnect above, and the open error is handed
        // in first so that it stays the one reported.
        if (error != nullptr && es_get_code(error) != SQ_ERROR_NETWORK)
            error = es_keep_first(error, sq_trans_remote_disconnect_client(transaction));
    }
    rope_destroy(names);
    return error;
}

// Names a server for messages: host "a", port 1062 and server name "b" give a:1062 (virtual server
// "b").
std::string endpoint(const sq_connect_info_t *info) {
    return std::string(rope_get_string(info->host)) + ":" + std::to_string(info->port) + " (virtual server \"" +
           rope_get_string(info->server_name) + "\")";
}

// The source server answers a copy whose target connection broke and then ends the
// caller's connection: the error says which server failed and what became of the
// session, and so do the errors of the context's later calls on the dead connection.
void explain_target_failure(dstx_replicate *replicate, errstack_t *error) {
    // A null error is accepted, so callers can pass the result of a copy or a finish without
    // testing it. The error stays theirs; text is only pushed onto it.
    if (error == nullptr) return;
    const int32_t code = es_get_code(error);
    // This code means that the link between the two servers broke, not the caller's own. The text
    // is stored as well as pushed, because later calls will only see a plain network error.
    if (code == SQ_ERROR_REPLICATION_NETWORK) {
        const std::string target = replicate->target_handle != nullptr && replicate->target_handle->info != nullptr
                                       ? endpoint(replicate->target_handle->info)
                                       : std::string("server");
        // The text is cut to fit the field, so very long host or server names lose the end of the
        // advice.
        std::snprintf(replicate->ended, sizeof replicate->ended,
                      "The connection to the replication target %s failed; the source server %s then ended this "
                      "session's connection: finish the session, disconnect and connect again.",
                      target.c_str(), endpoint(replicate->source_handle->info).c_str());
        es_push(error, "%s", replicate->ended);
    } else if (replicate->ended[0] != '\0' && sq_error_is_network(code)) {
        // Only a network error that follows a recorded target failure gets the stored text.
        // Without such a failure the error keeps its own explanation.
        es_push(error, "%s", replicate->ended);
    }
}

// Shared by push and pull, which differ only in the engine call. Up to the tag checks a refusal
// returns directly; once the tag objects exist, failures are carried in `error` so that both
// objects are destroyed at the end.
uint32_t copy_blob(const char *name, dstx_replicate *replicate, const dstx_tag *source_tag, dstx_tag *target_tag,
                   uint64_t flags, bool pull, char **text) {
    // Held for the whole copy. Copies on one context run one after another, and the observer's
    // values belong to the copy that adds them to the sums.
    tl_mutex_hold hold(replicate->mutex);
    if (uint32_t status = refuse_not_started(name, replicate, text)) return status;
    if (source_tag == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_ARGUMENT, "%1s() failed: The specified source tag is NULL.",
                                name);
    if (target_tag == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_ARGUMENT, "%1s() failed: The specified target tag is NULL.",
                                name);
    if (uint32_t status = dstx2_operation_check_tag(name, replicate->session, source_tag, text)) return status;
    // The caller may have destroyed the target handle since start.
    if (uint32_t status = dstx2_api_check_handle(name, replicate->target_handle, text)) return status;
    // Start accepts only a target with an engine. The test covers a handle that has none by the
    // time of the copy, and a null client is then passed on.
    sq_client_t *target_client =
        replicate->target_handle->engine != nullptr ? sq_handle_get_client(replicate->target_handle->engine) : nullptr;
    sq_blob_tag_t *source = sq_blob_tag_create(DSTX2_TAG_BYTES(source_tag), DSTX2_TAG_LENGTH(source_tag));
    // Starts out empty; the copy fills in the target's tag, whose length can differ from that of
    // the source tag.
    sq_blob_tag_t *result = sq_blob_tag_create(nullptr, 0);
    tl_observe_clear(replicate->observe);
    // The flag is negative, so references are updated unless the caller opts out. Flags of 0x1200
    // give no update, normal compression and no compaction.
    const bool update = (flags & kFlagNoReferenceUpdate) == 0;
    const bool skip_compression = (flags & kFlagSkipCompression) != 0;
    const bool skip_compact = (flags & kFlagSkipCompact) != 0;
    errstack_t *error =
        pull ? sq_handle_replicate_blob_pull(session_of(replicate), target_client, log_of(replicate), source, result,
                                             replicate->observe, update, skip_compression, skip_compact)
             : sq_handle_replicate_blob(session_of(replicate), target_client, log_of(replicate), source, result,
                                        replicate->observe, update, skip_compression, skip_compact);
    // Done before the length check below, so that only errors of the copy itself are explained,
    // not a target tag that is too short.
    explain_target_failure(replicate, error);
    if (error == nullptr) {
        // The BLOB is already at the target here. With room for 20 bytes and a returned tag of 32,
        // the caller's tag is left untouched and the new tag is handed over only in the error
        // text.
        if (DSTX2_TAG_LENGTH(target_tag) < result->length) {
            // Two hex digits for each tag byte and one terminator.
            char returned[2 * SQ_BLOB_TAG_MAX + 1];
            char given[2 * SQ_BLOB_TAG_MAX + 1];
            sq_blob_tag_to_hex(result, returned);
            sq_blob_tag_to_hex(source, given);
            error = es_create(SQ_ERROR_TAG_LENGTH,
                              "Target tag length is insufficient to hold returned tag \"%s\". BLOB %s was "
                              "replicated successfully.",
                              returned, given);
            es_push(error, "The specified tag was an incorrect length. Expected %llu characters.",
                    static_cast<unsigned long long>(result->length));
        } else {
            // The length byte keeps the caller's capacity; what lies past the target's
            // tag is cleared so that no stale bytes read as part of it.
            auto *bytes = const_cast<uint8_t *>(DSTX2_TAG_BYTES(target_tag));
            // With a capacity of 32 and a returned tag of 20, bytes 0 to 19 take the tag and bytes
            // 20 to 31 become zero. At equal lengths the memset covers nothing.
            std::memcpy(bytes, result->data, result->length);
            std::memset(bytes + result->length, 0, DSTX2_TAG_LENGTH(target_tag) - result->length);
        }
        // Counted even when the caller's tag was too short, because the bytes were transferred all
        // the same.
        add_observed(replicate, "");
    }
    sq_blob_tag_destroy(source);
    sq_blob_tag_destroy(result);
    // Also the way out on success, with a null error.
    return dstx2_api_status_from(error, name, text);
}

}  // namespace

extern "C" uint32_t dstx2_replicate_create(dstx_session *session, uint64_t flags, dstx_replicate **p_dstx_replicate,
                                           char **message) {
    static constexpr const char *kName = "dstx2_replicate_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_replicate, "p_dstx_replicate", message))
            return status;
        // Registers the context with the session. From here on a failure must call
        // dstx2_operation_leave, and on success destroy makes the matching call.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        tl_observe_t *observe = nullptr;
        // Created before the context is allocated, so that a failure has only the session to leave
        // and no half-built context to take apart.
        if (errstack_t *error = tl_observe_create(&observe)) {
            dstx2_operation_leave(session);
            return dstx2_api_status_from(error, kName, message);
        }
        auto *replicate = static_cast<dstx_replicate *>(mem_alloc(sizeof(dstx_replicate)));
        // mem_alloc gives raw memory. The value-initialisation sets the handle and feature
        // pointers to null and the ended text to empty, which later code tests for. Destroy pairs
        // it with an explicit destructor call and mem_free.
        new (replicate) dstx_replicate{};
        replicate->magic1 = kReplicateMagic1;
        replicate->session = session;
        replicate->source_handle = session->handle;
        replicate->mutex = tl_mutex_create("DSTX Replicate", false, TL_MUTEX_RANK_NONE);
        replicate->state = DSTX_REPLICATE_CREATED;
        replicate->observe = observe;
        replicate->qnp_version = SQ_QNP_UNKNOWN;
        reset_sums(replicate);
        // Written once the other fields are filled in. No lock is needed in create, as the caller
        // does not have the pointer yet.
        replicate->magic2 = kReplicateMagic2;
        *p_dstx_replicate = replicate;
        return 0;
    });
}

extern "C" uint32_t dstx2_replicate_start(dstx_replicate *replicate, dstx_handle *target_handle, uint64_t flags,
                                          char **message) {
    static constexpr const char *kName = "dstx2_replicate_start";
    return on_replicate(kName, replicate, flags, kFlagStartAccepted, message, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_handle(kName, target_handle, message)) return status;
        tl_mutex_hold hold(replicate->mutex);
        // Only a running replicate is refused; created and finished contexts both go on.
        if (replicate->state == DSTX_REPLICATE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Replicate already started.",
                                    kName);
        // The source server opens the connection to the target on request, so there has to be a
        // source server behind both the handle and the session.
        if (!handle_is_remote(replicate->source_handle) || !session_is_remote(replicate))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Replication context must contain a remote source handle.", kName);
        if (!handle_is_remote(target_handle) || target_handle->info == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Destination handle must be remote.", kName);
        // Asked of the source server, because connect_target goes on to request "QNP4" from it.
        if (!sq_session_handle_has_server_feature(session_of(replicate), SQ_SERVER_FEATURES_QNP4))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: No supported QNP versions found at remote server.", kName);
        // Kept in locals until the connect has succeeded. A failed start leaves the state, the
        // earlier feature set and the sums as they were.
        sq_server_features_t *features = nullptr;
        int32_t agreed = SQ_QNP_UNKNOWN;
        errstack_t *error = connect_target(replicate, target_handle, &features, &agreed);
        if (error != nullptr) {
            // Set when RemoteConnect succeeded and OpenRemoteSession then failed.
            if (features != nullptr) sq_server_features_destroy(features);
            return dstx2_api_status_from(error, kName, message);
        }
        replicate->state = DSTX_REPLICATE_STARTED;
        replicate->target_handle = target_handle;
        // Present when a finished context is started again; it describes the target of the earlier
        // run.
        if (replicate->features != nullptr) sq_server_features_destroy(replicate->features);
        replicate->features = features;
        replicate->qnp_version = agreed;
        // The statistics count from this start, not from the creation of the context.
        reset_sums(replicate);
        return 0;
    });
}

extern "C" uint32_t dstx2_replicate_start_local(dstx_replicate *replicate, dstx_session *server_session,
                                                uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_replicate_start_local";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        // The session is checked ahead of the context, so with both arguments bad the caller hears
        // about the session. The shared on_replicate frame would check the context first.
        if (uint32_t status = dstx2_api_check_session_started(kName, server_session, message)) return status;
        if (uint32_t status = check(kName, replicate, message)) return status;
        tl_mutex_hold hold(replicate->mutex);
        // Tested before the refusal below, so that a running context gets the more exact answer.
        if (replicate->state == DSTX_REPLICATE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Replicate already started.",
                                    kName);
        // This build opens remote stores only: the context's session is never local.
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                "%s() failed: QNP client must be a local strathom handle.", kName);
    });
}

extern "C" uint32_t dstx2_replicate_blob(dstx_replicate *replicate, const dstx_tag *source_tag, dstx_tag *target_tag,
                                         uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_replicate_blob";
    return on_replicate(kName, replicate, flags, kFlagSkipCompression | kFlagSkipCompact | kFlagNoReferenceUpdate,
                        message, [&]() -> uint32_t {
                            return copy_blob(kName, replicate, source_tag, target_tag, flags, false, message);
                        });
}

extern "C" uint32_t dstx2_replicate_blob_pull(dstx_replicate *replicate, const dstx_tag *source_tag,
                                              dstx_tag *target_tag, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_replicate_blob_pull";
    // Unlike the push, the mask leaves out kFlagNoReferenceUpdate.
    return on_replicate(kName, replicate, flags, kFlagSkipCompression | kFlagSkipCompact, message, [&]() -> uint32_t {
        return copy_blob(kName, replicate, source_tag, target_tag, flags, true, message);
    });
}

extern "C" uint32_t dstx2_replicate_buffer(dstx_replicate *replicate, dstx_buffer *source_buffer,
                                           dstx_buffer *target_buffer, uint64_t length, uint64_t flags,
                                           char **message) {
    static constexpr const char *kName = "dstx2_replicate_buffer";
    return on_replicate(kName, replicate, flags, kFlagSkipCompression | kFlagNoReferenceUpdate | kFlagSocketAllowed,
                        message, [&]() -> uint32_t {
        // Both buffers are checked before the lock is taken and before their kind is read.
        if (uint32_t status = dstx2_buffer_check(source_buffer, kName, message)) return status;
        if (uint32_t status = dstx2_buffer_check(target_buffer, kName, message)) return status;
        tl_mutex_hold hold(replicate->mutex);
        if (uint32_t status = refuse_not_started(kName, replicate, message)) return status;
        // The source is either a BLOB named by its tag or a file; other buffer kinds are refused
        // just below.
        const bool from_tag = source_buffer->kind == DSTX2_BUFFER_TAG;
        if (!from_tag && source_buffer->kind != DSTX2_BUFFER_FILE)
            return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED,
                                    "%s() failed: Invalid source buffer type.", kName);
        // The target is passed on by name, offset and block size, not as an open file, so a buffer
        // that already holds a file is refused.
        if (target_buffer->kind != DSTX2_BUFFER_FILE || target_buffer->file != nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED,
                                    "%s() failed: Target must be an unopened file.", kName);
        if (from_tag) {
            // The same tag check that copy_blob makes; a file source has no tag to check.
            if (uint32_t status = dstx2_operation_check_tag(kName, replicate->session, source_buffer->tag, message))
                return status;
        }
        sq_file_description_t source{};
        // A BLOB source is identified by the tag passed further down, so its file name stays
        // empty. Offset and length still pick the range inside the BLOB.
        sq_file_description_init(&source, from_tag ? "" : source_buffer->file_name);
        source.offset = source_buffer->position;
        source.length = length;
        source.block_size = source_buffer->block_size;
        source.direct = source_buffer->direct != 0;
        // The two layers mark "no time" with different constants, so DSTX2_NO_MTIME is translated
        // rather than cast. A BLOB source gets no time at all.
        source.modification_time = from_tag || source_buffer->expected_mtime == DSTX2_NO_MTIME
                                       ? SQ_FILE_DESCRIPTION_NO_TIME
                                       : static_cast<int64_t>(source_buffer->expected_mtime);
        sq_file_description_t target{};
        sq_file_description_init(&target, target_buffer->file_name);
        // Only an offset is set for the target; the number of bytes is given by the source's
        // length.
        target.offset = target_buffer->position;
        target.block_size = target_buffer->block_size;
        target.direct = target_buffer->direct != 0;
        target.socket_allowed = (flags & kFlagSocketAllowed) != 0;
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        tl_observe_clear(replicate->observe);
        errstack_t *error = nullptr;
        // source_transaction needs the client of a remote session, so it is called only in the
        // other branch. This error leaves through the common exit.
        if (!session_is_remote(replicate)) {
            error = es_create(SQ_ERROR_UNSUPPORTED, "Replication V2 not supported by remote server.");
        } else {
            // For a file source the tag pointer is null and its length 0, which goes with
            // SQ_REPLICATE_KIND_FILE. The target kind is a file in both cases.
            error = sq_trans_replicate_blob_v2_client(
                source_transaction(replicate), from_tag ? SQ_REPLICATE_KIND_BLOB : SQ_REPLICATE_KIND_FILE, &source,
                from_tag ? DSTX2_TAG_BYTES(source_buffer->tag) : nullptr,
                from_tag ? DSTX2_TAG_LENGTH(source_buffer->tag) : 0, &attributes, &options, SQ_REPLICATE_KIND_FILE,
                &target, false, false, nullptr, replicate->observe);
        }
        // These copies report their link values under names that begin with "File ".
        if (error == nullptr) add_observed(replicate, "File ");
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_replicate_get_link_statistics(dstx_replicate *replicate, uint64_t flags,
                                                        dstx2_link_statistics *p_link_statistics, char **message) {
    static constexpr const char *kName = "dstx2_replicate_get_link_statistics";
    return on_replicate(kName, replicate, flags, 0, message, [&]() -> uint32_t {
        if (p_link_statistics == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: NULL link statistics argument.", kName);
        tl_mutex_hold hold(replicate->mutex);
        *p_link_statistics = dstx2_link_statistics{};
        // The caller's structure has been zeroed by now, so this error comes with zeros and not
        // with partial sums. The state is not tested: a context that was never started reports
        // zeros and success.
        if (replicate->statistics_invalid)
            return dstx2_api_status_from(
                es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT, "Error interpreting statistics values from server."), kName,
                message);
        p_link_statistics->pre_dedup_bytes = replicate->pre_dedup_tx;
        p_link_statistics->sent_bytes = replicate->actual_tx;
        p_link_statistics->received_bytes = replicate->actual_rx;
        return 0;
    });
}

extern "C" uint32_t dstx2_replicate_get_operation_statistics(dstx_replicate *replicate, uint64_t flags,
                                                             dstx2_operation_statistics *p_operation_statistics,
                                                             char **message) {
    static constexpr const char *kName = "dstx2_replicate_get_operation_statistics";
    return on_replicate(kName, replicate, flags, 0, message, [&]() -> uint32_t {
        if (uint32_t status =
                dstx2_api_check_parameter(kName, p_operation_statistics, "p_operation_statistics", message))
            return status;
        tl_mutex_hold hold(replicate->mutex);
        // Only a context that was never started is refused, so the statistics can still be read
        // after finish.
        if (replicate->state == DSTX_REPLICATE_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Replicate not started.", kName);
        if (replicate->features == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED,
                                    "%s() failed: Operation statistics are not supported by the source DSTX server.",
                                    kName);
        // The same feature test as in add_observed. Without the feature nothing was accumulated,
        // and zeros would look like a real result.
        if (!sq_server_features_has(replicate->features, SQ_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS))
            return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED,
                                    "%s() failed: Operation statistics are not supported by the target DSTX server.",
                                    kName);
        // The connection can have come up with a version other than QNP4. SQ_QNP_NONE is reported
        // as "None" and other values as "Unknown".
        if (replicate->qnp_version != SQ_QNP_4) {
            dstx2_api_report_error(message, "%s() failed: Operation statistics are not supported by QNP version %s.",
                                   kName, replicate->qnp_version == SQ_QNP_NONE ? "None" : "Unknown");
            return DSTX2_STATUS_FEATURE_UNSUPPORTED;
        }
        p_operation_statistics->input_bytes = replicate->operation_sum.input_bytes;
        p_operation_statistics->unique_bytes = replicate->operation_sum.unique_bytes_before_compression;
        p_operation_statistics->unique_compressed_bytes = replicate->operation_sum.unique_bytes_after_compression;
        return 0;
    });
}

extern "C" uint32_t dstx2_replicate_finish(dstx_replicate *replicate, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_replicate_finish";
    return on_replicate(kName, replicate, flags, 0, message, [&]() -> uint32_t {
        tl_mutex_hold hold(replicate->mutex);
        if (uint32_t status = refuse_not_started(kName, replicate, message)) return status;
        errstack_t *error = nullptr;
        if (session_is_remote(replicate)) {
            transact_t *transaction = source_transaction(replicate);
            // Undoes start in reverse order: first the remote session, then the connection that
            // carries it.
            error = sq_trans_close_remote_session_client(transaction);
            // The disconnect is sent even when the close failed, so that the source server does
            // not keep the target connection. It is skipped only when the caller's own connection
            // is lost.
            if (error == nullptr || es_get_code(error) != SQ_ERROR_NETWORK)
                error = es_keep_first(error, sq_trans_remote_disconnect_client(transaction));
            explain_target_failure(replicate, error);
        }
        // After an error the state stays started, so finish can be called again, while a new start
        // is refused.
        if (error == nullptr) replicate->state = DSTX_REPLICATE_FINISHED;
        return dstx2_api_status_from(error, kName, message);
    });
}

// Does not look at the state and sends nothing to the server. To close the remote session and its
// connection, finish has to be called first.
extern "C" uint32_t dstx2_replicate_destroy(dstx_replicate *replicate, uint64_t flags, char **message) {
    return on_replicate("dstx2_replicate_destroy", replicate, flags, 0, message, [&]() -> uint32_t {
        // Saved because the field is cleared and the context freed before the session is left.
        dstx_session *session = replicate->session;
        {
            // Waits for a call that is holding the mutex, such as a running copy. The inner block
            // ends the hold before the mutex is destroyed below.
            tl_mutex_hold hold(replicate->mutex);
            replicate->session = nullptr;
            replicate->target_handle = nullptr;
            replicate->server_session = nullptr;
            tl_observe_destroy(replicate->observe);
            if (replicate->features != nullptr) sq_server_features_destroy(replicate->features);
            // From here check() refuses the context, as neither number matches its live value.
            replicate->magic1 = kReplicateDead1;
            replicate->magic2 = kReplicateDead2;
            replicate->state = DSTX_REPLICATE_DESTROYED;
        }
        tl_mutex_destroy(replicate->mutex);
        replicate->~dstx_replicate();
        mem_free(replicate);
        // Comes last, matching dstx2_operation_enter in create: the session counts the operation
        // until the context is fully gone.
        dstx2_operation_leave(session);
        return 0;
    });
}
