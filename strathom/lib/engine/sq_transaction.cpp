#include "engine/sq_transaction.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_queue.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_misc.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "log/log.h"
#include "maintenance/sq_flush.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_transaction";

// The session journal's view of the store's cluster cache.
class sq_transaction_clusters_t final : public sq_session_journal_clusters_t {
public:
    explicit sq_transaction_clusters_t(sq_store_clusters_t *clusters) : clusters_(clusters) {}
    bool is_active() override { return clusters_ != nullptr; }
    bool is_written(uint32_t cluster) override {
        return clusters_ == nullptr || sq_cluster_cache_is_written(clusters_->cache, cluster);
    }
    // Writes back the listed clusters still cached, then waits until the queue has
    // made their writes durable.
    errstack_t *write_out(log_t *log, const array_t *numbers) override {
        if (clusters_ == nullptr || numbers == nullptr || array_get_length(numbers) == 0)
            return nullptr;
        errstack_t *error = nullptr;
        for (uwide i = 0; i < array_get_length(numbers) && error == nullptr; ++i) {
            const uint32_t number = *static_cast<const uint32_t *>(array_get(numbers, i));
            sq_cluster_t *cluster = nullptr;
            error = sq_cluster_cache_check_out(clusters_->cache, log, number, SQ_CLUSTER_CACHE_CACHED_ONLY, &cluster);
            if (error == nullptr && cluster != nullptr)
                error = sq_cluster_cache_check_in(clusters_->cache, log, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
        }
        if (error != nullptr)
            return error;
        array_t *copy = array_duplicate(numbers);
        error = sq_cluster_queue_flush_clusters(clusters_->queue, copy);
        array_destroy(copy);
        return error;
    }
    // Every modified cached cluster written back; the queue's flush makes the header
    // log and the bodies durable.
    errstack_t *write_all(log_t *log) {
        return clusters_ != nullptr ? sq_cluster_cache_flush(clusters_->cache, log) : nullptr;
    }

private:
    sq_store_clusters_t *clusters_;
};

errstack_t *sq_transaction_start(sq_strathom *store, log_t *log, sq_transaction **out) {
    *out = nullptr;
    auto *clusters = new sq_transaction_clusters_t(store->clusters);
    sq_session_journal *journal = nullptr;
    errstack_t *error = sq_session_journal_create(sq_strathom_get_settings(store), log, clusters,
                                                  sq_strathom_get_master_journal(store), &journal);
    if (error != nullptr) {
        delete clusters;
        es_push(error, "Error starting new transaction.");
        return error;
    }
    auto *t = static_cast<sq_transaction *>(mem_alloc(sizeof(sq_transaction)));
    *t = sq_transaction{SQ_TRANSACTION_MAGIC1, store, journal, clusters, nullptr, nullptr, true, SQ_TRANSACTION_MAGIC2};
    *out = t;
    return nullptr;
}

errstack_t *sq_transaction_finish(sq_transaction *t, log_t *log) {
    sq_transaction_check(t);
    if (t->lock != nullptr) {
        sq_transaction_end_operation(t);
        log_printf(log, LOG_LEVEL_ASSERT, __FILE__, "", __LINE__, "Transaction destroyed while still in operation.");
    }
    errstack_t *error = sq_transaction_commit(t, log);
    error = es_keep_first(error, sq_session_journal_destroy(t->journal, log));
    delete t->clusters;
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
    error = sq_access_begin(sq_strathom_get_access(t->store), mode, kind, how, &t->lock);
    if (error != nullptr)
        return error;
    if (!sq_access_mode_is_read_only(mode))
        t->read_only = false;
    return nullptr;
}

void sq_transaction_end_operation(sq_transaction *t) {
    sq_transaction_check(t);
    TL_ASSERT(t->lock != nullptr, "Not in operation.");
    sq_access_end(sq_strathom_get_access(t->store), t->lock);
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
        error = t->clusters->write_all(log);
    if (error == nullptr)
        error = sq_session_journal_flush(t->journal, log);
    if (!t->read_only) {
        uint32_t types = SQ_FLUSH_CLUSTER_TABLE;
        if (sq_strathom_get_setting(t->store, SQ_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1)
            types |= SQ_FLUSH_BLOB_TREE;
        error = es_keep_first(error, sq_strathom_flush(t->store, types, log));
    }
    return es_keep_first(error, sq_strathom_flush(t->store, SQ_FLUSH_STATES | SQ_FLUSH_STATISTICS, log));
}

sq_strathom *sq_transaction_get_strathom(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->store;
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
    t->observe = observe;
}

bool sq_transaction_is_read_only(const sq_transaction *t) {
    sq_transaction_check(t);
    return t->read_only;
}

void sq_transaction_check(const sq_transaction *t) {
    TL_ASSERT(t != nullptr, "NULL.");
    TL_ASSERT(t->magic1 == SQ_TRANSACTION_MAGIC1, "Mag1.");
    TL_ASSERT(t->magic2 == SQ_TRANSACTION_MAGIC2, "Mag2.");
}
