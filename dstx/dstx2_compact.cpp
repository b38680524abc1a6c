// Compact exports: a context that opens a compaction of the store (the "Compact"
// transaction on a remote session, the engine's compaction on a local one), runs it
// in the caller's thread while other threads may ask for statistics or cancel it, and
// closes it again.
#include <atomic>
#include <new>

#include "dstx2_operation.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "maintenance/sq_compact.h"
#include "maintenance/sq_verify_references_online.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "threads/mutex_variable.h"
#include "threads/tl_mutex_hold.h"
#include "trans/sq_trans_compact.h"

namespace {

// Moves one compaction at a time through created, started, running, stopped and finished, with
// start, run, finish and destroy serialised by the context mutex. A run holds that mutex for its
// whole length, so other threads reach it through two flags, cancel and request, which the run
// loops look at between steps or polls. Statistics travel the other way: the running thread copies
// them into a record under a second mutex, and get_statistics derives its two numbers from that
// record. A stopped compaction can be run again; finish closes it, after which start may open a
// new one. Destroy comes last.
enum : uint32_t {
    DSTX_COMPACT_CREATED = 0xC34D335,
    DSTX_COMPACT_STARTED = 0x885970,
    DSTX_COMPACT_RUNNING = 0xD8A0F05,
    DSTX_COMPACT_STOPPED = 0xDCF31F9,
    DSTX_COMPACT_FINISHED = 0xAAC4E2E,
};

constexpr uint32_t kCompactMagic1 = 0xC85B77C3;
constexpr uint32_t kCompactMagic2 = 0xEC1D6C31;
// The dead words are the bitwise complements of the live ones (~0xC85B77C3 is 0x37A4883C), so a
// context marked with them cannot pass check().
constexpr uint32_t kCompactDead1 = 0x37A4883C;
constexpr uint32_t kCompactDead2 = 0x13E293CE;
// How long a remote run waits between two looks at the server's status.
constexpr int32_t kPollMilliseconds = 500;

}  // namespace

struct dstx_compact {
    uint32_t magic1;
    // Not owned, but used by nearly every call and once more by destroy, so the session must
    // outlive the context.
    dstx_session *session;
    std::atomic<uint32_t> state;        // read by get_statistics without the context mutex
    tl_mutex_t *mutex;                  // "DSTX Compact": start, run, finish, destroy
    sq_trans_compact_t *transaction;    // remote, between start and finish
    sq_compact_t *engine;               // local, between start and finish
    tl_mutex_t *statistics_mutex;       // "DSTX Compact Stat"
    // The last snapshot taken, guarded by statistics_mutex. Start clears it, and it stays readable
    // after finish.
    sq_compact_statistics_t statistics;
    mutex_variable_t *cancel;           // "DSTX Compact Cancel Flag"
    mutex_variable_t *request;          // "DSTX Compact Statistics Flag"
    uint32_t magic2;
};

namespace {

uint32_t check(const char *name, const dstx_compact *compact, char **text) {
    // Null is ruled out before the two marker words are read. They are the first and last fields,
    // so damage at either end of the struct is noticed.
    if (compact == nullptr)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: NULL compact context passed.", name);
    if (compact->magic1 != kCompactMagic1 || compact->magic2 != kCompactMagic2)
        return dstx2_api_refuse(text, DSTX2_STATUS_INVALID_HANDLE, "%s() failed: Corrupted compact context passed.", name);
    return 0;
}

// Runs work inside the API call wrapper once check() has passed, so the work bodies may
// dereference the context without testing it again.
template <typename Work>
uint32_t on_compact(const char *name, dstx_compact *compact, uint64_t flags, char **text, Work &&work) {
    return dstx2_api_call(name, text, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(name, compact, text)) return status;
        return work();
    });
}

bool is_remote(const dstx_compact *compact) {
    return sq_session_handle_get_type(compact->session->session_handle) == SQ_SESSION_HANDLE_REMOTE;
}

// A local session gives false here although its engine does have statistics; callers that mean
// "statistics can be had" test the engine or is_remote() as well.
bool remote_has_statistics(const dstx_compact *compact) {
    return is_remote(compact) && sq_session_handle_has_server_feature(compact->session->session_handle,
                                                                      SQ_SERVER_FEATURES_COMPACT_STATISTICS);
}

log_t *log_of(const dstx_compact *compact) { return compact->session->handle->log; }

// Reads the compaction's statistics into the record.
errstack_t *take_statistics(dstx_compact *compact) {
    // Reads into a local first and takes the mutex just for the copy, so a reader never waits for
    // the server or the engine. On an error the previous snapshot stays as it was. Either the
    // engine or the transaction must be open.
    sq_compact_statistics_t now{};
    errstack_t *error = compact->engine != nullptr ? sq_compact_get_statistics(compact->engine, &now)
                                                   : sq_trans_compact_get_statistics(compact->transaction, &now);
    if (error == nullptr) {
        tl_mutex_hold hold(compact->statistics_mutex);
        compact->statistics = now;
    }
    return error;
}

// A statistics request of another thread is answered between steps.
errstack_t *answer_request(dstx_compact *compact) {
    if (mutex_variable_get(compact->request) == 0) return nullptr;
    errstack_t *error = nullptr;
    if (compact->engine != nullptr || remote_has_statistics(compact)) error = take_statistics(compact);
    // Cleared even when the read failed, because a thread in get_statistics waits for this 0. It
    // then reports the older snapshot, while the error ends the run.
    mutex_variable_set(compact->request, 0);
    return error;
}

// Starts the server's compaction, then polls until the server says it is no longer running or a
// call fails. The transaction stays open in both cases; close_compaction() ends it.
errstack_t *run_remote(dstx_compact *compact, bool *cancelled) {
    if (sq_trans_compact_is_closed(compact->transaction))
        return es_create(SQ_ERROR_NETWORK, "Compact transaction is closed.");
    errstack_t *error = sq_trans_compact_start(compact->transaction);
    while (error == nullptr) {
        bool running = false;
        error = sq_trans_compact_is_running(compact->transaction, &running);
        if (error != nullptr || !running) break;
        // The pause between polls ends early for a cancel.
        (void)mutex_variable_wait_at_least_timeout(compact->cancel, kPollMilliseconds, 1);
        error = answer_request(compact);
        if (error == nullptr && mutex_variable_get(compact->cancel) != 0 &&
            !sq_trans_compact_is_closed(compact->transaction)) {
            *cancelled = true;
            // Stopping does not leave the loop: polling goes on until the server reports that the
            // compaction has ended, so the run does not return while it is still working.
            error = sq_trans_compact_stop(compact->transaction);
        }
    }
    return error;
}

// Does the work in the calling thread, one batch of clusters per step. Requests and cancels are
// seen between steps, so a cancel takes effect after the current step, and at least one step is
// done per run.
errstack_t *run_local(dstx_compact *compact, bool *cancelled) {
    sq_strathom *store = sq_transaction_get_strathom(sq_session_handle_get_transaction(compact->session->session_handle));
    const int64_t setting =
        sq_settings_get_integer(sq_strathom_get_settings(store), SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
    // Only a note in the log: the compaction goes ahead all the same.
    if (sq_verify_references_online_is_busy(sq_strathom_get_states(store)))
        log_printf(log_of(compact), LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s",
                   "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    errstack_t *error = nullptr;
    bool finished = false;
    while (error == nullptr && !finished) {
        // A setting of 0 or less becomes 1. The test comes before the cast, which would turn -1
        // into 18446744073709551615 clusters.
        error = sq_compact_step(compact->engine, static_cast<uint64_t>(setting > 0 ? setting : 1), &finished);
        if (error == nullptr) error = answer_request(compact);
        // A cancel that arrives during the last step is ignored: with finished set, the run counts
        // as complete.
        if (error == nullptr && !finished && mutex_variable_get(compact->cancel) != 0) {
            *cancelled = true;
            break;
        }
    }
    return error;
}

// Ends the open compaction (the transaction or the engine's), its final statistics
// first; the first error.
errstack_t *close_compaction(dstx_compact *compact) {
    errstack_t *error = nullptr;
    if (compact->transaction != nullptr) {
        if (!sq_trans_compact_is_closed(compact->transaction)) {
            if (remote_has_statistics(compact)) error = take_statistics(compact);
            // Asked a second time because the statistics call above talks to the server and may
            // have found the transaction closed. Finish is sent even if that call failed, and the
            // earlier error is the one kept.
            if (!sq_trans_compact_is_closed(compact->transaction))
                error = es_keep_first(error, sq_trans_compact_finish(compact->transaction));
        }
        sq_trans_compact_destroy(compact->transaction);
        // Clearing the pointer makes a second close harmless: destroy calls this function after
        // finish too, and then finds nothing to do.
        compact->transaction = nullptr;
    }
    if (compact->engine != nullptr) {
        // Plain assignment loses no error from the branch above, since start opens either a
        // transaction or an engine, not both. The statistics have to be read before the engine is
        // destroyed.
        error = take_statistics(compact);
        error = es_keep_first(error, sq_compact_destroy(compact->engine));
        compact->engine = nullptr;
    }
    return error;
}

}  // namespace

extern "C" uint32_t dstx2_compact_create(dstx_session *session, uint64_t flags, dstx_compact **p_dstx_compact,
                                         char **message) {
    static constexpr const char *kName = "dstx2_compact_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_compact, "p_dstx_compact", message))
            return status;
        // Paired with dstx2_operation_leave() in destroy. Nothing after this line returns early,
        // so no path here has to undo it.
        if (uint32_t status = dstx2_operation_enter(kName, session, message)) return status;
        auto *compact = static_cast<dstx_compact *>(mem_alloc(sizeof(dstx_compact)));
        // The memory comes from mem_alloc, so the object is constructed in place for its atomic
        // member. The empty braces also null the transaction and engine pointers, which
        // close_compaction() relies on when the context was never started.
        new (compact) dstx_compact{};
        compact->magic1 = kCompactMagic1;
        compact->session = session;
        compact->state = DSTX_COMPACT_CREATED;
        compact->mutex = tl_mutex_create("DSTX Compact", false, TL_MUTEX_RANK_NONE);
        compact->statistics_mutex = tl_mutex_create("DSTX Compact Stat", false, TL_MUTEX_RANK_NONE);
        compact->cancel = mutex_variable_create(0, "DSTX Compact Cancel Flag");
        compact->request = mutex_variable_create(0, "DSTX Compact Statistics Flag");
        compact->magic2 = kCompactMagic2;
        *p_dstx_compact = compact;
        return 0;
    });
}

extern "C" uint32_t dstx2_compact_start(dstx_compact *compact, uint64_t compact_type, uint64_t flags,
                                        char **message) {
    static constexpr const char *kName = "dstx2_compact_start";
    return on_compact(kName, compact, flags, message, [&]() -> uint32_t {
        if (compact_type > 1) {
            dstx2_api_report_error(message, "%1s() failed: Invalid compact type 0x%llX.", kName,
                                   static_cast<unsigned long long>(compact_type));
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        tl_mutex_hold hold(compact->mutex);
        const uint32_t state = compact->state;
        // Finished is accepted as well as created, so one context can serve several compactions in
        // turn. A started or stopped one must be finished first; the refusal carries a status but
        // no text.
        if (state != DSTX_COMPACT_CREATED && state != DSTX_COMPACT_FINISHED) {
            if (message != nullptr) *message = nullptr;
            return DSTX2_STATUS_ALREADY_STARTED;
        }
        mutex_variable_set(compact->cancel, 0);
        {
            // Without this a restarted context would report the previous compaction's numbers
            // until its first new snapshot.
            tl_mutex_hold statistics(compact->statistics_mutex);
            compact->statistics = sq_compact_statistics_t{};
        }
        sq_session_handle *session = compact->session->session_handle;
        errstack_t *error =
            is_remote(compact)
                ? sq_trans_compact_client(sq_client_get_transaction(sq_session_handle_get_client(session)),
                                          static_cast<uint32_t>(compact_type), &compact->transaction)
                : sq_compact_create(sq_session_handle_get_transaction(session), static_cast<uint32_t>(compact_type),
                                    &compact->engine, log_of(compact));
        // A failed open leaves the state as it was, so start can be tried again and run still
        // refuses.
        if (error == nullptr) compact->state = DSTX_COMPACT_STARTED;
        return dstx2_api_status_from(error, kName, message);
    });
}

// Accepts a started or a stopped compaction, so a cancelled run can be resumed by calling it
// again. The mutex is held until the loop ends, which makes finish and destroy wait for it.
extern "C" uint32_t dstx2_compact_run(dstx_compact *compact, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_compact_run";
    return on_compact(kName, compact, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(compact->mutex);
        const uint32_t state = compact->state;
        if (state == DSTX_COMPACT_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Compact not started.", kName);
        // Finish closed the compaction: nothing is open to run.
        if (state == DSTX_COMPACT_FINISHED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Compact not started.", kName);
        compact->state = DSTX_COMPACT_RUNNING;
        // A cancel counts from here on; one set between start and run is dropped.
        mutex_variable_set(compact->cancel, 0);
        bool cancelled = false;
        errstack_t *error = compact->transaction != nullptr ? run_remote(compact, &cancelled)
                                                            : run_local(compact, &cancelled);
        // The state changes before the request flag is cleared. A thread that still saw the
        // running state and raises its request after that clear notices the new state when its
        // wait times out, at most about 500 ms later.
        compact->state = DSTX_COMPACT_STOPPED;
        // A request that came as the loop ended is answered from the last statistics.
        mutex_variable_set(compact->request, 0);
        // Keeps the cancelled code for dstx2_compact_cancel(): a cancellation reported by the
        // server or engine itself reaches the caller as busy.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_CANCELLED) es_set_code(error, SQ_ERROR_BUSY);
        if (error == nullptr && cancelled)
            error = es_create(SQ_ERROR_CANCELLED, "Compact cancelled via dstx2_compact_cancel().");
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_compact_get_statistics(dstx_compact *compact, uint64_t flags, uint64_t *p_compact_stat,
                                                 char **message) {
    static constexpr const char *kName = "dstx2_compact_get_statistics";
    // Passes 0 to the wrapper and checks the real flags further down, after both outputs are
    // zeroed. A refusal for bad flags or a bad context therefore still leaves zeros in the two
    // elements the caller must provide.
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_compact_stat, "p_compact_stat", message))
            return status;
        p_compact_stat[0] = p_compact_stat[1] = 0;
        if (uint32_t status = dstx2_api_check_flags(kName, flags, 0, message)) return status;
        if (uint32_t status = check(kName, compact, message)) return status;
        if (is_remote(compact) && !remote_has_statistics(compact)) {
            if (message != nullptr) *message = nullptr;
            return DSTX2_STATUS_FEATURE_UNSUPPORTED;
        }
        if (compact->state == DSTX_COMPACT_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Compact not started.", kName);
        if (compact->state == DSTX_COMPACT_RUNNING) {
            // The context mutex cannot be used here, as the run holds it to its end. The flag asks
            // the running thread for a fresh snapshot; in other states the stored one is used
            // directly.
            mutex_variable_set(compact->request, 1);
            // The run answers between steps; once it has stopped nobody will.
            while (!mutex_variable_wait_equal_timeout(compact->request, kPollMilliseconds, 0))
                if (compact->state != DSTX_COMPACT_RUNNING) break;
        }
        tl_mutex_hold hold(compact->statistics_mutex);
        const sq_compact_statistics_t &s = compact->statistics;
        const uint64_t total = static_cast<uint64_t>(s.compacted) + s.remaining;
        // Whole percent, rounded down: 30 compacted and 90 remaining give 3000 / 120 = 25, and 2
        // and 1 give 66. Widening to 64 bits first keeps the sum and the product from overflowing
        // 32 bits.
        uint64_t percent = total != 0 ? static_cast<uint64_t>(s.compacted) * 100 / total : 0;
        // With nothing counted and nothing reclaimed the result is 0 before finish and 100 after
        // it, so an empty compaction ends as complete.
        if (percent > 100 || (total == 0 && s.reclaimed == 0 && compact->state == DSTX_COMPACT_FINISHED)) percent = 100;
        p_compact_stat[0] = s.reclaimed;
        p_compact_stat[1] = percent;
        return 0;
    });
}

// Takes no context mutex: it would block until the run it wants to end had returned. It just
// raises the flag and does not wait for the run to stop.
extern "C" uint32_t dstx2_compact_cancel(dstx_compact *compact, uint64_t flags, char **message) {
    return on_compact("dstx2_compact_cancel", compact, flags, message, [&]() -> uint32_t {
        mutex_variable_set(compact->cancel, 1);
        return 0;
    });
}

extern "C" uint32_t dstx2_compact_finish(dstx_compact *compact, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_compact_finish";
    return on_compact(kName, compact, flags, message, [&]() -> uint32_t {
        tl_mutex_hold hold(compact->mutex);
        const uint32_t state = compact->state.exchange(DSTX_COMPACT_FINISHED);
        if (state == DSTX_COMPACT_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Compact not started.", kName);
        if (state == DSTX_COMPACT_FINISHED)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_CALLED, "%s() failed: Compact already finished.",
                                    kName);
        // The state is already finished here, so an error while closing does not make finish
        // repeatable; the context can be started again or destroyed.
        return dstx2_api_status_from(close_compaction(compact), kName, message);
    });
}

extern "C" uint32_t dstx2_compact_destroy(dstx_compact *compact, uint64_t flags, char **message) {
    return on_compact("dstx2_compact_destroy", compact, flags, message, [&]() -> uint32_t {
        {
            // A compaction still open is closed, so that the server is not left waiting.
            tl_mutex_hold hold(compact->mutex);
            // The error has no way to the caller, so it is freed here. The braces release the
            // mutex before it is destroyed below.
            if (errstack_t *error = close_compaction(compact)) es_destroy(error);
        }
        dstx2_operation_leave(compact->session);
        tl_mutex_destroy(compact->mutex);
        tl_mutex_destroy(compact->statistics_mutex);
        mutex_variable_destroy(compact->cancel);
        mutex_variable_destroy(compact->request);
        compact->magic1 = kCompactDead1;
        compact->magic2 = kCompactDead2;
        // Matches the placement new in create: destructor first, then mem_free rather than delete.
        compact->~dstx_compact();
        mem_free(compact);
        return 0;
    });
}
