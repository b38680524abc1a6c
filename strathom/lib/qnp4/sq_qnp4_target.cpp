/*
 * Receives one BLOB from a source. The server entry point agrees on a version, turns the source's
 * flags into store options, runs the receive loop and then closes the transaction. The loop
 * answers waiting tag requests before it lets the menu server work, and waits for input when
 * neither can go on. It ends when a tag settles the BLOB, when the menu server reports a finish or
 * a cancel, when the source has ended its side, or on an error. With an observation attached, live
 * counters read a record on the loop's stack, so they are deregistered before it returns.
 */
#include "qnp4/sq_qnp4_target.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "blob/sq_store_parsed.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_server.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_tag_reply.h"
#include "qnp4/sq_qnp4_tag_request.h"
#include "qnp4/sq_qnp_misc.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "trans/sq_trans_replicate_log.h"

namespace {

constexpr const char *VERSION_PREFIX = "QNP4Server_V";

// The format must contain exactly one %s, which receives the tag as hex text.
void log_tag(log_t *log, const char *format, const sq_blob_tag_t *tag) {
    // Two hex digits for each tag byte plus the terminator. The conversion is not told the buffer
    // size, so the tag must not be longer than SQ_QNP4_WIDTH_MAX.
    char text[2 * SQ_QNP4_WIDTH_MAX + 1] = {};
    sq_blob_tag_to_hex(tag, text);
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, format, text);
}

// Accepts 1 to 0x7FFFFFFF. A value outside that range is replaced by the fallback, not clamped: 0,
// -5 and 3000000000 all give the fallback.
uint32_t setting_or(const sq_settings *settings, uint64_t number, uint32_t fallback) {
    const int64_t value = sq_settings_get_integer(settings, number);
    return value > 0 && value <= 0x7FFFFFFF ? static_cast<uint32_t>(value) : fallback;
}

// Used once the source has ended its side, to tell an ordinary end from leftover bytes on the tag,
// menu or chunklet channel.
bool channels_empty(transact_t *transaction) {
    return transact_get_available(transaction, SQ_QNP4_CHANNEL_TAG) == 0 &&
           transact_get_available(transaction, SQ_QNP4_CHANNEL_MENU) == 0 &&
           transact_get_available(transaction, SQ_QNP4_CHANNEL_CHUNKLET) == 0;
}

// Answers one tag request; `*settled` when the BLOB needs no menus, `*answered` the
// result sent.
errstack_t *answer_tag_request(sq_session_handle *session, transact_t *transaction, uint32_t channel, log_t *log,
                               uint32_t version, const sq_qnp4_tag_request_t &request, bool update_references,
                               bool *settled, uint16_t *answered) {
    *settled = false;
    const sq_settings *settings = sq_session_handle_get_settings(session);
    sq_statistics_t *statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session));
    sq_statistics_add(statistics, log, SQ_STAT_TARGET_REPLICATE_COUNT, 1);
    const bool update_setting = sq_settings_get_integer(settings, SQ_SETTINGS_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS) == 1;
    // References are added when the setting, the caller and the request all ask for it.
    const bool update = update_setting && update_references && request.increment != 0;
    // Absent is the starting answer and stays in place for a BLOB with data that the store does
    // not find, which makes the source send it.
    uint16_t status = SQ_QNP4_TAG_ABSENT;
    errstack_t *carried = nullptr;
    // A tag of another length than the session uses is reported inside the reply. The function
    // itself still returns success if that reply can be written.
    if (sq_blob_tag_get_length(&request.tag) != sq_session_handle_get_tag_length(session)) {
        status = SQ_QNP4_TAG_ERROR;
        carried = es_create(SQ_ERROR_PROTOCOL, "Unexpected BLOB tag.");
    } else {
        // One call both looks the tag up and adds the references. An increment of 0 makes it a
        // lookup: a request for 3 with updating switched off passes 0.
        errstack_t *error = sq_store_parsed_increment_tag(sq_session_handle_get_transaction(session), log,
                                                          sq_blob_tag_get_data(&request.tag),
                                                          update ? request.increment : 0, false, false, false,
                                                          nullptr);
        // The code is taken now because the branches below destroy the error before they are done
        // with the case.
        const int32_t code = es_get_code_or_zero(error);
        if (error == nullptr) {
            log_tag(log, update ? "Replication matched and incremented BLOB %s." : "Replication matched BLOB %s.",
                    &request.tag);
            *settled = true;
        } else if (code == SQ_ERROR_BLOB_NOT_FOUND || code == SQ_ERROR_UNSUPPORTED) {
            // A store that does not support the tag lookup is treated like one without the BLOB,
            // so the data is sent.
            log_tag(log, code == SQ_ERROR_BLOB_NOT_FOUND ? "Replication not present BLOB %s."
                                                         : "Store parsed tag not supported BLOB %s.",
                    &request.tag);
            es_destroy(error);
            // An empty BLOB has no data to wait for, so it is stored at once. That settles the
            // request, or turns the answer into an error if storing fails.
            if (request.blob_length == 0) {
                carried = sq_qnp4_tag_server_store_empty(session, &request.tag, log);
                *settled = carried == nullptr;
                // The held result is provisional; the settled branch below chooses the final code
                // by version.
                status = carried == nullptr ? SQ_QNP4_TAG_HELD : SQ_QNP4_TAG_ERROR;
            }
        } else if (code == SQ_ERROR_CORRUPT) {
            log_tag(log, "Replication matched corrupt BLOB %s.", &request.tag);
            es_destroy(error);
            // A corrupt copy does not settle the request, because the source has to send the data
            // again.
            status = SQ_QNP4_TAG_CORRUPT;
        } else {
            status = SQ_QNP4_TAG_ERROR;
            // Any other failure travels to the source in the reply, which takes the error over.
            carried = error;
        }
    }
    if (*settled) {
        sq_trans_replicate_log_blob(sq_session_handle_get_host_strathom(session), log, transaction, true, !update,
                                    false, sq_blob_tag_get_data(&request.tag), nullptr, nullptr, nullptr);
        // The full length counts as received although just the tag crossed the connection.
        sq_statistics_add(statistics, log, SQ_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                          static_cast<int64_t>(request.blob_length));
        // Versions below 4 get the plain held code. From version 4 the setting picks the code, so
        // version 3 gives 1, while version 5 gives 5 with the setting on and 6 with it off.
        status = version < 4 ? SQ_QNP4_TAG_HELD : update_setting ? SQ_QNP4_TAG_HELD_INCREMENTED : SQ_QNP4_TAG_HELD_UNCHANGED;
    }
    *answered = status;
    sq_qnp4_tag_reply_t reply;
    // The reply owns the carried error from here, and the clear below frees it; what is returned
    // is the outcome of the write alone.
    sq_qnp4_tag_reply_init(&reply, &request.tag, status, carried);
    errstack_t *written = sq_qnp4_tag_reply_write(&reply, transaction, channel);
    sq_qnp4_tag_reply_clear(&reply);
    return written;
}

}  // namespace

// ---- Exchange ------------------------------------------------------------------------

errstack_t *sq_qnp4_target_hello(transact_t *transaction, log_t *log, uint32_t pending_menus, uint32_t menu_size,
                                 uint32_t *flags, uint32_t *version) {
    *flags = 0;
    *version = 2;
    // A source with nothing waiting on the hello channel is served as version 2 with no flags.
    if (transact_get_available(transaction, SQ_QNP4_CHANNEL_HELLO) != 0) {
        uint16_t asked = 0;
        if (errstack_t *error = sq_qnp4_client_answer_read(transaction, SQ_QNP4_CHANNEL_HELLO, flags, &asked)) {
            // The cancel text takes the place of the version text on channel 0. If it cannot be
            // written, that is logged, and the read error remains the one returned.
            if (errstack_t *failed = transact_write_string_end(transaction, 0, "Cancelled")) {
                sq_trans_log_error(log, failed);
                es_destroy(failed);
            }
            return error;
        }
        *version = std::min<uint32_t>(asked, SQ_QNP4_TARGET_VERSION_MAX);
    }
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "QNP4 version %u.", *version);
    char text[32];
    // Version 5 gives "QNP4Server_V5". The prefix has 12 characters and a 32-bit number at most 10
    // digits, so 32 bytes are enough.
    std::snprintf(text, sizeof text, "%s%u", VERSION_PREFIX, *version);
    if (errstack_t *error = transact_write_string_end(transaction, 0, text))
        return error;
    // Channel 0 is reset after the version text has ended it; the hello with the limits follows on
    // its own channel.
    if (errstack_t *error = transact_reset_channel(transaction, 0))
        return error;
    return sq_qnp4_server_hello_write(transaction, SQ_QNP4_CHANNEL_HELLO, pending_menus, menu_size,
                                      SQ_QNP4_COMPRESS_HEADER_VERSION);
}

void sq_qnp4_target_options(uint32_t flags, uint32_t version, sq_store_options_t *options) {
    sq_store_options_init(options);
    options->skip_compaction = (flags & SQ_QNP4_OPTION_STORE_OPTION_1) != 0;
    // Below version 5 these two options keep the values from the init call, even if the source set
    // the bits.
    if (version >= 5) {
        options->skip_compression = (flags & SQ_QNP4_OPTION_SKIP_COMPRESSION) != 0;
        options->source_flag = (flags & SQ_QNP4_OPTION_SOURCE_FLAG) != 0;
    }
    // A newly stored BLOB starts with one reference, whatever the flags say.
    options->initial_reference_count = 1;
}

// ---- Tag server --------------------------------------------------------------------------

errstack_t *sq_qnp4_tag_server_store_empty(sq_session_handle *session, const sq_blob_tag_t *tag, log_t *log) {
    sq_store_options_t options{};
    options.initial_reference_count = 1;
    sq_handle_store_parsed *store = nullptr;
    errstack_t *error = sq_handle_store_parsed_open(session, &options, log, &store);
    if (error == nullptr) {
        // Nothing is written between open and finish, which is what makes the stored BLOB empty.
        error = sq_handle_store_parsed_finish(store, log, sq_blob_tag_get_data(tag));
        // A failed finish may already have ended the store, so the cancel is skipped in that case.
        // Errors from cancel and close are dropped, which leaves the result of finish, or of open,
        // as the one returned.
        if (error != nullptr && !sq_handle_store_parsed_has_ended(store))
            if (errstack_t *cancelled = sq_handle_store_parsed_cancel(store, log))
                es_destroy(cancelled);
        if (errstack_t *closed = sq_handle_store_parsed_close(store, log))
            es_destroy(closed);
    }
    log_tag(log, error == nullptr ? "Replication stored BLOB %s." : "Replication failed on BLOB %s.", tag);
    return error;
}

// Answers the tag requests that are waiting and returns when the channel is empty. The settled
// count and length are added to, not set, so the caller must start them at 0. The tag and the
// corrupt flag are those of the last request read.
errstack_t *sq_qnp4_tag_server_run(sq_session_handle *session, transact_t *transaction, uint32_t channel, log_t *log,
                                   uint32_t version, uint64_t *settled, bool *source_corrupt, sq_blob_tag_t *tag,
                                   bool update_references, tl_observe_t *observe, uint64_t *settled_length) {
    errstack_t *error = nullptr;
    bool replied = false;
    while (error == nullptr && transact_get_available(transaction, channel) != 0) {
        error = ms_check_terminate();
        if (error != nullptr)
            break;
        sq_qnp4_tag_request_t request;
        // The read checks the magic words, so the record is initialised without a tag first.
        sq_qnp4_tag_request_init(&request, 0, nullptr, 0, 0);
        error = sq_qnp4_tag_request_read(transaction, channel, &request);
        if (error != nullptr)
            break;
        sq_blob_tag_set(tag, sq_blob_tag_get_data(&request.tag), sq_blob_tag_get_length(&request.tag));
        *source_corrupt = (request.flags & 0x1) != 0;
        if (observe != nullptr)
            tl_observe_set_value(observe, "Update Reference Counts on Target",
                                 update_references && request.increment != 0 ? "Yes" : "No", 0);
        bool done = false;
        uint16_t answered = SQ_QNP4_TAG_ABSENT;
        error = answer_tag_request(session, transaction, channel, log, version, request, update_references, &done,
                                   &answered);
        // Replies are just queued here. Remembering that one was written allows a single flush
        // after the loop, however many requests were answered.
        replied = replied || error == nullptr;
        *settled += done ? 1 : 0;
        if (error == nullptr && done) {
            // A BLOB the target holds counts as the source counts it when it pushes
            // (the whole length before deduplication; input only for the references
            // it gained), so that a pull and a push of the same BLOBs report alike.
            if (settled_length != nullptr)
                *settled_length += request.blob_length;
            // The plain held code is sent to versions below 4, and no operation statistics are
            // recorded for it.
            if (observe != nullptr && answered != SQ_QNP4_TAG_HELD) {
                sq_operation_statistics_t statistics;
                sq_operation_statistics_init(&statistics);
                statistics.valid = 1;
                // With a length of 1000 and an increment of 3, 3000 input bytes are reported; if
                // the count was left unchanged, 0.
                statistics.input_bytes =
                    answered == SQ_QNP4_TAG_HELD_INCREMENTED ? request.blob_length * request.increment : 0;
                sq_qnp4_observe_operation_statistics(observe, &statistics);
            }
        }
        sq_qnp4_tag_request_clear(&request);
    }
    // The flush is skipped if nothing was answered or the transaction already has an error.
    if (error == nullptr && replied && !transact_has_error(transaction))
        error = transact_flush_channel(transaction, channel);
    return error;
}

// ---- Receive loop ------------------------------------------------------------------------

namespace {

// What the live observations of a receiving target read.
struct TargetObservation {
    cs_t *connection;
    uint64_t received;  // the connection's counts when the BLOB started
    uint64_t sent;
    const sq_qnp4_menu_server_t *server;
    // Atomic, so that an observation can read it while the receive loop adds to it.
    std::atomic<uint64_t> settled_length{0};  // BLOBs held already, settled by their tags
};

constexpr const char *OBSERVE_RX = "Actual Rx (bytes)";
constexpr const char *OBSERVE_TX = "Actual Tx (bytes)";
constexpr const char *OBSERVE_PRE_DEDUP = "Pre-dedup Tx (bytes)";

// The buffer must hold TL_OBSERVE_VALUE_SIZE bytes. The null result lets the observe functions
// return this call directly.
errstack_t *write_count(char *buffer, uint64_t value) {
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu", static_cast<unsigned long long>(value));
    return nullptr;
}

errstack_t *observe_rx(void *context, char *buffer) {
    const auto *watched = static_cast<const TargetObservation *>(context);
    // The connection may have carried other traffic before, so the count at the start is
    // subtracted: 5000 read now and 4200 then gives 800.
    return write_count(buffer, cs_get_bytes_read(watched->connection) - watched->received);
}

errstack_t *observe_tx(void *context, char *buffer) {
    const auto *watched = static_cast<const TargetObservation *>(context);
    return write_count(buffer, cs_get_bytes_written(watched->connection) - watched->sent);
}

errstack_t *observe_pre_dedup(void *context, char *buffer) {
    // The total joins the length the menu server has seen with that of BLOBs settled by tag, which
    // do not pass through it. Relaxed order is enough because the number guards no other data.
    const auto *watched = static_cast<const TargetObservation *>(context);
    return write_count(buffer, sq_qnp4_menu_server_pre_dedup(watched->server) +
                                   watched->settled_length.load(std::memory_order_relaxed));
}

errstack_t *observe_start(tl_observe_t *observe, TargetObservation *watched) {
    tl_observe_attach_context(observe, watched);
    sq_qnp_observe_start_time(observe);
    sq_qnp_observe_set(observe, "QNP4", SQ_QNP_OBSERVE_VERSION);
    // Registration stops at the first failure, so later names may be unregistered; observe_end
    // allows for that.
    errstack_t *error = tl_observe(observe, observe_rx, watched, OBSERVE_RX, 0);
    if (error == nullptr)
        error = tl_observe(observe, observe_tx, watched, OBSERVE_TX, 0);
    if (error == nullptr)
        error = tl_observe(observe, observe_pre_dedup, watched, OBSERVE_PRE_DEDUP, 0);
    return error;
}

// The live values become plain ones with their final values; the first failure.
errstack_t *observe_end(tl_observe_t *observe, TargetObservation *watched) {
    errstack_t *error = nullptr;
    // The live entries go first. The same functions are then called directly, and their results
    // are stored as plain text.
    for (const char *name : {OBSERVE_RX, OBSERVE_TX, OBSERVE_PRE_DEDUP})
        if (errstack_t *failed = tl_observe_deregister(observe, watched, name, false, 0))
            es_destroy(failed);  // never registered: the start failed before it
    char text[TL_OBSERVE_VALUE_SIZE];
    const std::pair<uint32_t, tl_observe_function_t> finals[] = {
        {SQ_QNP_OBSERVE_ACTUAL_TX, observe_tx},
        {SQ_QNP_OBSERVE_ACTUAL_RX, observe_rx},
        {SQ_QNP_OBSERVE_PRE_DEDUP_TX, observe_pre_dedup},
    };
    for (const auto &[index, function] : finals) {
        error = function(watched, text);
        if (error != nullptr)
            break;
        sq_qnp_observe_set(observe, text, index);
    }
    // Reached after a failed final value too, because the context points into the receive loop's
    // stack frame.
    tl_observe_detach_context(observe, watched);
    return error;
}

}  // namespace

errstack_t *sq_qnp4_target_receive(sq_session_handle *session, transact_t *transaction, uint32_t pending_menus,
                                   uint32_t menu_size, const sq_store_options_t *options, uint32_t version,
                                   sq_blob_tag_t *result_tag, log_t *log, bool update_references,
                                   tl_observe_t *observe) {
    sq_qnp4_menu_server_t *server = nullptr;
    // The menu server is created with one more than the pending count announced to the source: 8
    // announced means 9 here.
    errstack_t *error = sq_qnp4_menu_server_create(session, log, pending_menus + 1, menu_size, options, version,
                                                   &server);
    // Built after the create call so that it holds the resulting server pointer. The two zero
    // counts are replaced below if there is an observation.
    TargetObservation watched{transact_get_connection(transaction), 0, 0, server};
    if (error == nullptr && observe != nullptr) {
        // The starting counts are taken before the observations are registered, so the first live
        // value already refers to this BLOB.
        watched.received = cs_get_bytes_read(watched.connection);
        watched.sent = cs_get_bytes_written(watched.connection);
        sq_qnp4_menu_server_set_observe(server, observe);
        error = observe_start(observe, &watched);
    }
    while (error == nullptr) {
        // Checked on each turn, so a requested termination stops the loop between two pieces of
        // work.
        error = ms_check_terminate();
        if (error != nullptr)
            break;
        if (transact_get_available(transaction, SQ_QNP4_CHANNEL_TAG) == 0 &&
            sq_qnp4_menu_server_needs_input(server, transaction)) {
            // Nothing more arrives once the source has ended its side: bytes still
            // waiting then are data nobody asked for (or a message cut short), and
            // waiting for the rest would wait for ever.
            if (transact_peer_ended(transaction)) {
                if (!channels_empty(transaction))
                    error = es_create(SQ_ERROR_PROTOCOL, "Unexpected QNP4 data after the end of the source's input.");
                break;
            }
            bool ready = false;
            // The ready flag is not consulted: the next turn looks at the channels again and
            // decides from what has arrived.
            error = transact_wait_input(transaction, -1, &ready);
            continue;
        }
        // Tag requests go before menus, because a tag the target already holds makes the menus
        // unnecessary.
        if (transact_get_available(transaction, SQ_QNP4_CHANNEL_TAG) != 0) {
            uint64_t settled = 0;
            uint64_t settled_length = 0;
            bool corrupt = false;
            error = sq_qnp4_tag_server_run(session, transaction, SQ_QNP4_CHANNEL_TAG, log, version, &settled, &corrupt,
                                           result_tag, update_references, observe, &settled_length);
            // Added before the error test, so BLOBs settled ahead of a failure still appear in the
            // observed total.
            watched.settled_length.fetch_add(settled_length, std::memory_order_relaxed);
            // One settled BLOB completes the receive. Otherwise the source has been told to send
            // the data, and the loop goes on to the menus.
            if (error != nullptr || settled != 0)
                break;
            continue;
        }
        error = sq_qnp4_menu_server_run(server, transaction);
        if (sq_qnp4_menu_server_blobs_finished(server) != 0 || sq_qnp4_menu_server_cancels(server) != 0 ||
            error != nullptr) {
            // The menu server's tag is taken when a BLOB was finished. After a cancel or an error
            // the result keeps the tag of the last request, which the failure message can then
            // name.
            if (sq_qnp4_menu_server_blobs_finished(server) != 0)
                sq_qnp4_menu_server_get_tag(server, result_tag);
            break;
        }
    }
    // This must precede the destroy below, because the pre-dedup value is read from the server. It
    // also runs after a failed start, and the earlier error wins.
    if (server != nullptr && observe != nullptr)
        error = es_keep_first(error, observe_end(observe, &watched));
    if (server != nullptr)
        sq_qnp4_menu_server_destroy(server);
    if (error != nullptr) {
        // The caller must pass an initialised tag. It is empty until a request or a finished BLOB
        // fills it, and the message then names no BLOB.
        if (sq_blob_tag_get_length(result_tag) != 0) {
            char text[2 * SQ_QNP4_WIDTH_MAX + 1] = {};
            sq_blob_tag_to_hex(result_tag, text);
            es_push(error, "Failed to replicate BLOB %s.", text);
        } else {
            es_push(error, "Failed to replicate.");
        }
    }
    return error;
}

// ---- Server half -------------------------------------------------------------------------

int32_t sq_trans_qnp4_target_server(sq_session_handle *session, transact_t *transaction, log_t *log) {
    errstack_t *error = nullptr;
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL) {
        error = es_create(SQ_ERROR_SESSION, "QNP4 target needs an open session.");
        // The client gets the cancel text where it expects the version. A failure to write it is
        // dropped in favour of the session error.
        if (errstack_t *failed = transact_write_string_end(transaction, 0, "Cancelled"))
            es_destroy(failed);
    }
    uint32_t flags = 0;
    uint32_t version = 0;
    uint32_t pending = 0;
    uint32_t menu_size = 0;
    // The version reply, the hello and what this side says until the source must act
    // (a chunklet request, a menu reply before the last) leave together, and a finish
    // reply leaves with this side's end: a small BLOB's store gets its answers in one
    // or two sends. Every wait for the source sends what was held first.
    transact_hold_output(transaction);
    if (error == nullptr) {
        const sq_settings *settings = sq_session_handle_get_settings(session);
        // The same two limits are announced in the hello and given to the menu server, so both
        // sides work with one set of numbers.
        pending = setting_or(settings, SQ_SETTINGS_QNP4_PENDING_MENU_COUNT, SQ_QNP4_PENDING_MENUS_DEFAULT);
        menu_size = setting_or(settings, SQ_SETTINGS_QNP4_MENU_COUNT, SQ_QNP4_MENU_SIZE_DEFAULT);
        error = sq_qnp4_target_hello(transaction, log, pending, menu_size, &flags, &version);
    }
    if (error == nullptr) {
        sq_store_options_t options{};
        sq_qnp4_target_options(flags, version, &options);
        sq_blob_tag_t tag;
        // The tag starts empty; here it serves the receive loop's failure message and is released
        // afterwards.
        sq_blob_tag_init(&tag, nullptr, 0);
        error = sq_qnp4_target_receive(session, transaction, pending, menu_size, &options, version, &tag, log, true,
                                       transact_get_observe(transaction));
        sq_blob_tag_finalise(&tag);
    }
    // This side is ended before the held output is released, so the last replies and the end can
    // leave together.
    if (error == nullptr)
        error = transact_end(transaction);
    // Runs on failure as well, because the hold above was unconditional and a cancel text may
    // still be waiting.
    transact_release_output(transaction);
    // The release returns no error here, so a send that failed is looked up in the transaction. It
    // is copied because the error is destroyed below while the transaction keeps its own.
    if (error == nullptr && transact_has_error(transaction))
        error = es_copy(transact_get_error(transaction));
    if (error == nullptr)
        error = transact_wait_end(transaction);
    if (error == nullptr)
        error = transact_finish(transaction);
    if (error == nullptr)
        return SQ_SERVER_RESULT_OK;
    // Logging comes before the destroy, since the caller gets a result code and not the error
    // itself.
    sq_trans_log_error(log, error);
    es_destroy(error);
    return SQ_SERVER_RESULT_ABORT;
}
