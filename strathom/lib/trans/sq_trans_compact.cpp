/*
 * Steers a store compaction over one long-lived transaction: the client sends single control bytes
 * and the server answers with status bytes and counters. The client object is opened, started,
 * polled or asked for statistics, then finished and destroyed; `closed` records that the
 * transaction is over, and destruction requires it. On the server, one loop alternates between
 * taking control bytes and running a batch of compaction, and sleeps on input while stopped. A
 * normal close exchanges both ends and reads the server's error reply before the transaction is
 * finished.
 */
#include "trans/sq_trans_compact.h"

#include <new>
#include <string_view>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "engine/sq_transaction.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "maintenance/sq_compact.h"
#include "maintenance/sq_verify_references_online.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_trans_compact";

namespace {

// Numbers repeat because the two directions use a channel differently: channel 0 takes the name to
// the server and brings status bytes back, channel 1 takes the options and brings the error code,
// channel 2 takes control bytes and brings the error text.
enum : uint32_t {
    CH_STATUS = 0,
    CH_OPTIONS = 1,
    CH_ERROR_CODE = 1,
    CH_CONTROL = 2,
    CH_ERROR_TEXT = 2,
    CH_COMPACTED = 3,
    CH_REMAINING = 4,
    CH_RECLAIMED = 5,
};

constexpr const char *STATUS_OBSERVATION = "Compact Status";

// The server ended the transaction: the EOT, the error reply and the finish.
errstack_t *close_on_server_end(sq_trans_compact_t *compact) {
    transact_t *transaction = compact->transaction;
    // Set before any transfer, so the object counts as closed even if the exchange below throws
    // and sq_trans_compact_destroy will accept it.
    compact->closed = 1;
    errstack_t *error = nullptr;
    try {
        // The client's end goes out before the wait: a server still in its loop leaves it on
        // seeing this end, and one that has already replied is waiting for it. Waiting first would
        // leave both sides waiting.
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, CH_ERROR_CODE, CH_ERROR_TEXT);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error already read from the server is kept when the finish fails afterwards; the
        // connection's error fills in when there is none.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

// Sends one control byte and blocks until a further status byte arrives. That byte is left unread
// for sq_trans_compact_is_running, which is where `status` gets updated.
errstack_t *control(sq_trans_compact_t *compact, uint8_t byte) {
    sq_trans_compact_check(compact);
    TL_ASSERT(compact->closed == 0, "Compact transaction must not be closed.");
    TL_ASSERT(byte == SQ_TRANS_COMPACT_START || byte == SQ_TRANS_COMPACT_STOP || byte == SQ_TRANS_COMPACT_STATISTICS,
              "Unknown command byte.");
    transact_t *transaction = compact->transaction;
    try {
        // Older status bytes may still be unread, so their number is taken before the command goes
        // out and one more is awaited. With 2 unread the wait is for 3; waiting for 1 would return
        // at once on an old report.
        const uint64_t noted = transact_get_available(transaction, CH_STATUS);
        tr_write(transaction, CH_CONTROL, &byte, 1);
        tr_flush_channel(transaction, CH_CONTROL);
        (void)tr_wait_available(transaction, CH_STATUS, noted + 1);
    } catch (const tl::TransactError &) {
        compact->closed = 1;
        return sq_trans_exception_error(transaction);
    }
    // A server that could not create its compaction replies and ends instead of reporting a
    // status, so its error is collected here.
    return transact_peer_ended(transaction) ? close_on_server_end(compact) : nullptr;
}

// Server: reports `status` back and in the observation.
void report(transact_t *transaction, uint8_t status) {
    tl_observe_set_value(transact_get_observe(transaction), STATUS_OBSERVATION,
                         status == SQ_TRANS_COMPACT_START ? "Started" : "Stopped", 0);
    tr_write(transaction, CH_STATUS, &status, 1);
    // The client blocks in `control` until this byte arrives, and the loop may run a whole batch
    // before it writes again, so the byte must not stay buffered.
    tr_flush_channel(transaction, CH_STATUS);
}

// Turns a returned error into the exception that the tr_ calls raise, so a failed counter write
// reaches the same handler in compact_loop as a failed status write.
void write_be64(transact_t *transaction, uint32_t channel, uint64_t value) {
    if (errstack_t *error = transact_write_be64(transaction, channel, value)) {
        es_destroy(error);
        throw tl::TransactError();
    }
    tr_flush_channel(transaction, channel);
}

// Takes every control byte waiting; the first failure is returned.
errstack_t *serve_controls(transact_t *transaction, sq_compact_t *compaction, uint8_t *status) {
    uint8_t byte = 0;
    // Of several waiting commands the last start or stop decides: 'S' then 'P' reports both and
    // leaves the loop stopped.
    while (transact_read_available(transaction, CH_CONTROL, &byte, 1) == 1) {
        switch (byte) {
        case SQ_TRANS_COMPACT_START:
        case SQ_TRANS_COMPACT_STOP:
            *status = byte;
            report(transaction, byte);
            break;
        // Leaves `*status` alone, so asking for statistics neither starts nor stops the
        // compaction.
        case SQ_TRANS_COMPACT_STATISTICS: {
            sq_compact_statistics_t statistics{};
            if (errstack_t *error = sq_compact_get_statistics(compaction, &statistics))
                return error;
            write_be64(transaction, CH_COMPACTED, statistics.compacted);
            write_be64(transaction, CH_REMAINING, statistics.remaining);
            write_be64(transaction, CH_RECLAIMED, statistics.reclaimed);
            break;
        }
        default:
            // Ends the loop; the server half then sends this error in its reply.
            return es_create(-1, "Server received unknown control code %hhu.", byte);
        }
    }
    return nullptr;
}

// The compaction loop until the client's EOT or an error.
errstack_t *compact_loop(transact_t *transaction, log_t *log, sq_session_handle *session, uint32_t flags) {
    sq_transaction *local = sq_session_handle_get_transaction(session);
    sq_strathom *store = sq_transaction_get_strathom(local);
    const int64_t setting =
        sq_settings_get_integer(sq_strathom_get_settings(store), SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
    // A setting of 0 or below becomes 1, so a step is not asked for zero work; 64 stays 64.
    const auto step = static_cast<uint64_t>(setting > 0 ? setting : 1);
    sq_compact_t *compaction = nullptr;
    errstack_t *error = sq_compact_create(local, flags, &compaction, log);
    if (error != nullptr)
        return error;
    // Worth a log line but no reason to refuse: the compaction goes ahead.
    if (sq_verify_references_online_is_busy(sq_strathom_get_states(store)))
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s",
                   "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    // The loop begins stopped, so nothing is compacted before the client's first 'S'.
    uint8_t status = SQ_TRANS_COMPACT_STOP;
    try {
        while (error == nullptr && !transact_peer_ended(transaction)) {
            // While running, input is collected without waiting so the next batch can follow at
            // once. A stop therefore takes effect between two batches, not inside one.
            if (status == SQ_TRANS_COMPACT_START) {
                (void)tr_receive_pending(transaction);
            } else {
                // Stopped: sleep in poll until the client says something, waking once a
                // slice to honour a termination request.
                bool ready = false;
                if (errstack_t *failed = transact_wait_input(transaction, SQ_TRANS_COMPACT_WAIT_US, &ready)) {
                    es_destroy(failed);
                    throw tl::TransactError();
                }
                // The slice passed without input, so there is no command to serve. If the
                // termination check gave an error, the loop condition ends the loop after the
                // `continue`.
                if (!ready) {
                    error = sq_misc_termination_check();
                    continue;
                }
            }
            error = serve_controls(transaction, compaction, &status);
            if (error == nullptr && status == SQ_TRANS_COMPACT_START) {
                bool finished = false;
                error = sq_compact_step(compaction, step, &finished);
                // A finished compaction turns into a stopped one and the loop lives on: the client
                // sees 'P' and can still ask for statistics or send its end.
                if (error == nullptr && finished) {
                    status = SQ_TRANS_COMPACT_STOP;
                    report(transaction, status);
                }
            }
        }
    } catch (const tl::TransactError &) {
        // The callers have no access to the compaction, so it must be destroyed before the
        // exception moves on. Both error stacks are freed here because the exception takes their
        // place.
        if (errstack_t *ended = sq_compact_destroy(compaction))
            es_destroy(ended);
        if (error != nullptr)
            es_destroy(error);
        throw;
    }
    // The compaction is destroyed whether or not the loop failed; the loop's own error takes
    // precedence over one from the destruction.
    return es_keep_first(error, sq_compact_destroy(compaction));
}

}  // namespace

// The two markers sit at the two ends of the struct, so a wrong pointer, an overwritten object or
// a destroyed one is likely to be caught before its fields are used.
void sq_trans_compact_check(const sq_trans_compact_t *compact) {
    TL_ASSERT(compact != nullptr, "Compact transaction is NULL.");
    TL_ASSERT(compact->magic == SQ_TRANS_COMPACT_MAGIC1, "Compact transaction MAG1.");
    TL_ASSERT(compact->magic2 == SQ_TRANS_COMPACT_MAGIC2, "Compact transaction MAG2.");
}

errstack_t *sq_trans_compact_client(transact_t *transaction, uint32_t flags, sq_trans_compact_t **out) {
    *out = nullptr;
    sq_compact_flags_check(flags);
    try {
        // The options go first because the server waits for the end of channel 0, the name, and
        // then reads channel 1.
        tr_write_string_end(transaction, CH_OPTIONS, flags == 1 ? "K" : "");
        tr_write_string_end(transaction, CH_STATUS, "Compact");
    } catch (const tl::TransactError &) {
        // The object is not allocated yet, so `*out` stays null and the caller has nothing to
        // destroy.
        return sq_trans_exception_error(transaction);
    }
    auto *compact = static_cast<sq_trans_compact_t *>(mem_alloc(sizeof(sq_trans_compact_t)));
    *compact = sq_trans_compact_t{SQ_TRANS_COMPACT_MAGIC1, transaction,
                                  static_cast<uint8_t>(transact_has_error(transaction) ? 1 : 0),
                                  SQ_TRANS_COMPACT_STOP, SQ_TRANS_COMPACT_MAGIC2};
    *out = compact;
    return nullptr;
}

errstack_t *sq_trans_compact_start(sq_trans_compact_t *compact) { return control(compact, SQ_TRANS_COMPACT_START); }

errstack_t *sq_trans_compact_stop(sq_trans_compact_t *compact) { return control(compact, SQ_TRANS_COMPACT_STOP); }

// Takes in what has arrived and reduces it to the newest status, which is remembered in the
// object. A poll that finds no new byte therefore repeats the previous answer.
errstack_t *sq_trans_compact_is_running(sq_trans_compact_t *compact, bool *running) {
    sq_trans_compact_check(compact);
    *running = false;
    if (compact->closed != 0)
        return nullptr;
    transact_t *transaction = compact->transaction;
    try {
        if (!transact_peer_ended(transaction))
            (void)tr_receive_pending(transaction);
    } catch (const tl::TransactError &) {
        compact->closed = 1;
        return sq_trans_exception_error(transaction);
    }
    uint8_t byte = 0;
    bool any = false;
    uint8_t last = 0;
    // Draining the channel makes the newest report count: 'S' and 'P' since the last poll leave
    // `last` at 'P', so `*running` becomes false.
    while (transact_read_available(transaction, CH_STATUS, &byte, 1) == 1) {
        any = true;
        last = byte;
    }
    if (any) {
        if (last != SQ_TRANS_COMPACT_START && last != SQ_TRANS_COMPACT_STOP && last != SQ_TRANS_COMPACT_STATISTICS) {
            compact->closed = 1;
            // The closing exchange is attempted, but a failure in it is dropped because the
            // unknown status code is the error to return.
            try {
                tr_end(transaction);
                tr_wait_end(transaction);
                tr_finish(transaction);
            } catch (const tl::TransactError &) {
            }
            return es_create(-1, "Client received unknown status code %hhu.", last);
        }
        compact->status = last;
    }
    // Tested after the drain, so the last status is recorded first. `*running` stays false and the
    // caller gets the server's error, or null if it ended without one.
    if (transact_peer_ended(transaction))
        return close_on_server_end(compact);
    *running = compact->status == SQ_TRANS_COMPACT_START;
    return nullptr;
}

// Sends 'T' and blocks until the three counters have come back in the order the server writes
// them. Channel 0 is not read, so pending status bytes remain for sq_trans_compact_is_running.
errstack_t *sq_trans_compact_get_statistics(sq_trans_compact_t *compact, sq_compact_statistics_t *statistics) {
    sq_trans_compact_check(compact);
    TL_ASSERT(statistics != nullptr, "Compact Stat is NULL");
    TL_ASSERT(compact->closed == 0, "Compact transaction must not be closed.");
    transact_t *transaction = compact->transaction;
    uint64_t values[3] = {0, 0, 0};
    const uint32_t channels[3] = {CH_COMPACTED, CH_REMAINING, CH_RECLAIMED};
    const uint8_t byte = SQ_TRANS_COMPACT_STATISTICS;
    errstack_t *error = transact_write(transaction, CH_CONTROL, &byte, 1);
    if (error == nullptr)
        error = transact_flush_channel(transaction, CH_CONTROL);
    for (int i = 0; i < 3 && error == nullptr; ++i)
        error = transact_read_be64(transaction, channels[i], &values[i]);
    // The object is closed on failure and `*statistics` stays as the caller passed it. The single
    // error is replaced by the one made from the transaction, as on the other failure paths.
    if (error != nullptr) {
        compact->closed = 1;
        es_destroy(error);
        return sq_trans_exception_error(transaction);
    }
    // 0xFFFFFFFE passes unchanged and 0xFFFFFFFF becomes 0. A plain cast would turn 0x100000005
    // into a believable 5.
    const auto count = [](uint64_t value) { return value >= 0xFFFFFFFFu ? 0u : static_cast<uint32_t>(value); };
    statistics->compacted = count(values[0]);
    statistics->remaining = count(values[1]);
    statistics->reclaimed = values[2];
    return nullptr;
}

// Also stops a compaction that is still running, since the server leaves its loop when the
// client's end arrives.
errstack_t *sq_trans_compact_finish(sq_trans_compact_t *compact) {
    sq_trans_compact_check(compact);
    TL_ASSERT(compact->closed == 0, "Compact transaction already closed.");
    return close_on_server_end(compact);
}

bool sq_trans_compact_is_closed(const sq_trans_compact_t *compact) {
    sq_trans_compact_check(compact);
    return compact->closed != 0;
}

void sq_trans_compact_destroy(sq_trans_compact_t *compact) {
    sq_trans_compact_check(compact);
    TL_ASSERT(compact->closed != 0, "Compact transaction must be closed.");
    // The dead values are the bitwise complements of the live ones, so a later check on memory
    // that still holds them asserts.
    compact->magic = SQ_TRANS_COMPACT_DEAD1;
    compact->magic2 = SQ_TRANS_COMPACT_DEAD2;
    mem_free(compact);
}

errstack_t *sq_trans_compact_run(transact_t *transaction, bool *cancelled) {
    *cancelled = false;
    sq_trans_compact_t *compact = nullptr;
    errstack_t *error = sq_trans_compact_client(transaction, 1, &compact);
    if (error != nullptr)
        return error;
    if (compact->closed == 0)
        error = sq_trans_compact_start(compact);
    // The start has already waited for a status byte, so the first poll does not mistake the
    // object's initial stopped status for a finished compaction.
    bool running = compact->closed == 0;
    while (error == nullptr && running) {
        error = sq_trans_compact_is_running(compact, &running);
        if (error != nullptr || !running)
            break;
        ms_sleep_ms(500);
        error = sq_misc_termination_check();
        // A cancellation becomes the flag instead of an error; a different error stays set and
        // ends the loop through its condition.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_CANCELLED) {
            es_destroy(error);
            error = nullptr;
            *cancelled = true;
            break;
        }
    }
    // A failed start or poll has closed the object already, and finishing a closed one asserts.
    // After a cancellation this call is what ends the server's compaction.
    if (compact->closed == 0) {
        errstack_t *finished = sq_trans_compact_finish(compact);
        if (error == nullptr)
            error = finished;
        else if (finished != nullptr)
            es_destroy(finished);
    }
    sq_trans_compact_destroy(compact);
    return error;
}

int32_t sq_trans_compact_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    // The error is held back, not returned at once: the request is still read and the client
    // learns the reason from the reply.
    errstack_t *error = sq_trans_query_need_local_session(session);
    tr_wait_channel_end(transaction, CH_STATUS);
    rope_t *options = rope_create("");
    sq_trans_read_text(transaction, CH_OPTIONS, SQ_TRANS_TEXT_MAX, options);
    // Text containing a 'K' at some position gives flag 1; empty options give 0.
    const uint32_t flags = std::string_view(rope_get_string(options)).find('K') != std::string_view::npos ? 1 : 0;
    rope_destroy(options);
    if (error == nullptr) {
        // The observation comes from the transaction, so the session must let go of it on both
        // ways out, the normal one and the exception.
        sq_session_handle_set_observe(session, transact_get_observe(transaction));
        try {
            error = compact_loop(transaction, log, session, flags);
        } catch (const tl::TransactError &) {
            sq_session_handle_set_observe(session, nullptr);
            throw;
        }
        sq_session_handle_set_observe(session, nullptr);
    }
    (void)sq_trans_server_reply(transaction, log, error, CH_ERROR_CODE, CH_ERROR_TEXT);
    // The client reads the error reply after this end. The wait that follows matters after an
    // early error, when the client has not sent its own end yet.
    tr_end(transaction);
    tr_wait_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
