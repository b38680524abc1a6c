/*
 * Ties the parts a session uses on an open store into one object and controls their lifetimes. A
 * caller starts a transaction, brackets its work between the begin and end of an operation,
 * commits as needed and finishes, which commits once more. The object begins as read only and the
 * first lock in a writing mode changes that for good; commit uses the flag to decide whether
 * clusters and tables are written back. A session without a journal can still read but is refused
 * the other access modes.
 */
#include "engine/sq_transaction.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_misc.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "log/log.h"
#include "maintenance/sq_flush.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_transaction";

errstack_t *sq_transaction_start(sq_strathom *store, log_t *log, sq_transaction **out) {
    *out = nullptr;
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
    auto *clusters = new sq_cluster_view_journal_clusters_t(cache);
    sq_session_journal *journal = nullptr;
    // The order is fixed by who needs whom: the journal is created with the cluster object, and
    // the view further down with the journal.
    errstack_t *error = sq_session_journal_create(sq_strathom_get_settings(store), log, clusters,
                                                  sq_strathom_get_master_journal(store), &journal);
    // A full volume still serves reads: the session goes on without a journal, which
    // only writes need.
    if (error != nullptr && sq_strathom_is_out_of_disk(error)) {
        log_printf_error_stack(log, LOG_LEVEL_NOTICE, error, __FILE__, "", __LINE__,
                               "The session journal has no room: the session only reads.");
        es_destroy(error);
        error = nullptr;
        journal = nullptr;
    }
    sq_cluster_view_t *view = nullptr;
    if (error == nullptr) {
        error = sq_cluster_view_create(log, cache, sq_strathom_get_settings(store), sq_strathom_get_statistics(store),
                                       sq_strathom_get_states(store), journal, &view);
        if (error != nullptr && journal != nullptr)  // the view's error is the one reported
            if (errstack_t *ignored = sq_session_journal_destroy(journal, log))
                es_destroy(ignored);
    }
    if (error != nullptr) {
        // The journal that was given this object has been destroyed above or was never created, so
        // nothing uses it now.
        delete clusters;
        es_push(error, "Error starting new transaction.");
        return error;
    }
    auto *t = static_cast<sq_transaction *>(mem_alloc(sizeof(sq_transaction)));
    *t = sq_transaction{SQ_TRANSACTION_MAGIC1, store,   journal, clusters, view,
                        nullptr,               nullptr, true,    SQ_TRANSACTION_MAGIC2};
    *out = t;
    return nullptr;
}

errstack_t *sq_transaction_finish(sq_transaction *t, log_t *log) {
    sq_transaction_check(t);
    if (t->lock != nullptr) {
        sq_transaction_end_operation(t);
        log_printf(log, LOG_LEVEL_ASSERT, __FILE__, "", __LINE__, "Transaction destroyed while still in operation.");
    }
    // The steps after a failed commit still run and the first error is kept, so the view, the
    // journal and the object are released in every case.
    errstack_t *error = sq_transaction_commit(t, log);
    // A failed commit may leave clusters allocated to the view: they go back first.
    error = es_keep_first(error, sq_cluster_view_complete(t->view, log));
    // Teardown reverses creation: the view was given the journal and the journal the cluster
    // object, so each user goes before what it uses.
    sq_cluster_view_destroy(t->view);
    if (t->journal != nullptr)
        error = es_keep_first(error, sq_session_journal_destroy(t->journal, log));
    delete t->clusters;
    // The dead values make sq_transaction_check fail on a stale pointer for as long as the freed
    // memory still holds them.
    t->magic1 = SQ_TRANSACTION_DEAD1;
    t->magic2 = SQ_TRANSACTION_DEAD2;
    mem_free(t);
    if (error != nullptr)
        es_push(error, "Error finishing transaction.");
    return error;
}

errstack_t *sq_transaction_begin_operation(sq_transaction *t, log_t *, uint32_t mode, uint32_t kind, uint32_t how) {
    sq_transaction_check(t);
    if (t->lock != nullptr)
        return es_create(SQ_ERROR_SESSION, "Already in operation.");
    errstack_t *error = sq_misc_termination_check();
    if (error != nullptr)
        return error;
    // Tested before the access control is asked, so a refused operation leaves no lock behind.
    if (t->journal == nullptr && mode != SQ_ACCESS_SHARED_READ && mode != SQ_ACCESS_EXCLUSIVE_READ)
        return es_create(SQ_ERROR_OUT_OF_DISK,
                         "Strathom volume is out of disk space: this session was started without room for its "
                         "journal and only reads.");
    error = sq_access_begin(sq_strathom_get_access(t->store), mode, kind, how, &t->lock);
    if (error != nullptr)
        return error;
    // Changed only once the lock is granted, and not set back when the operation ends: one write
    // followed by ten reads still sends the next commit down the write path.
    if (!sq_access_mode_is_read_only(mode))
        t->read_only = false;
    return nullptr;
}

void sq_transaction_end_operation(sq_transaction *t) {
    sq_transaction_check(t);
    TL_ASSERT(t->lock != nullptr, "Not in operation.");
    sq_access_end(sq_strathom_get_access(t->store), t->lock);
    // A null pointer is what marks the transaction as idle: it lets the next operation begin and
    // keeps finish from releasing the lock twice.
    t->lock = nullptr;
}

bool sq_transaction_in_operation(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->lock != nullptr;
}

errstack_t *sq_transaction_wait_for_earlier_operations(sq_transaction *t, log_t *log) {
    sq_transaction_check(t);
    return sq_access_wait(sq_strathom_get_access(t->store), log);
}

errstack_t *sq_transaction_commit(sq_transaction *t, log_t *log) {
    sq_transaction_check(t);
    errstack_t *error = nullptr;
    if (!t->read_only)
        error = sq_cluster_view_write_modified(t->view, log);
    // Skipped when writing the clusters failed. A read-only transaction that has a journal flushes
    // it too.
    if (error == nullptr && t->journal != nullptr)
        error = sq_session_journal_flush(t->journal, log);
    if (!t->read_only) {
        uint32_t types = SQ_FLUSH_CLUSTER_TABLE;
        if (sq_strathom_get_setting(t->store, SQ_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1)
            types |= SQ_FLUSH_BLOB_TREE;
        // The flush is an argument of es_keep_first, so it runs even when an earlier step failed;
        // the earlier error is still the one returned.
        error = es_keep_first(error, sq_strathom_flush(t->store, types, log));
    }
    // The states file is written only when a state the commit must keep changed: the
    // header log's position hints, moved by every header write, are found again from
    // the log's slots at open and wait for the next flush or close.
    uint32_t kept = SQ_FLUSH_STATISTICS;
    if (sq_states_is_commit_dirty(sq_strathom_get_states(t->store)))
        kept |= SQ_FLUSH_STATES;
    // A read-only commit with no such state changed flushes just the statistics here. A writing
    // one has already flushed the cluster table, and perhaps the BLOB tree, in the separate call
    // above.
    return es_keep_first(error, sq_strathom_flush(t->store, kept, log));
}

sq_strathom *sq_transaction_get_strathom(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->store;
}

sq_cluster_view_t *sq_transaction_get_cluster_view(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->view;
}

sq_session_journal *sq_transaction_get_session_journal(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->journal;
}

tl_observe_t *sq_transaction_get_observe(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->observe;
}

void sq_transaction_set_observe(sq_transaction *t, tl_observe_t *observe) {
    sq_transaction_check(t);
    // The previous pointer is dropped without being released, since the transaction does not own
    // it.
    t->observe = observe;
}

bool sq_transaction_is_read_only(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->read_only;
}

// The marks are the first and last fields, so an overwrite from either side can show as well as
// use after finish.
void sq_transaction_check(const sq_transaction *t) {
    TL_ASSERT(t != nullptr, "NULL.");
    TL_ASSERT(t->magic1 == SQ_TRANSACTION_MAGIC1, "Mag1.");
    TL_ASSERT(t->magic2 == SQ_TRANSACTION_MAGIC2, "Mag2.");
}
