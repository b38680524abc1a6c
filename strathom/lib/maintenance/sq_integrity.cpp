/*
 * Decides once, at open, which clusters must be checked when they are loaded, and answers that
 * question for each load until the round ends. Creation turns the shutdown state and the master
 * journal's findings into two flags, an optional cluster list and a tag. A load then compares the
 * cluster's stored tag with the current one before it consults the flags and the list, and a
 * passed check stores the current tag. The check-point ends the round, while dropping the clusters
 * only empties the plan.
 */
#include "maintenance/sq_integrity.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "containers/array.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_master_journal.h"
#include "memory/mem_thin.h"
#include "threads/mutex_shared.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_integrity";

namespace {

// Records the shutdown; true when the store is to be treated as unclean.
bool note_shutdown(sq_integrity_t *integrity, log_t *log, sq_statistics_t *statistics, bool unclean) {
    if (unclean) {
        sq_statistics_add(statistics, log, SQ_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
        sq_states_set(integrity->states, SQ_STATES_UNCLEAN_SHUTDOWN, 1);
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "The Strathom was uncleanly shut down.");
        return true;
    }
    // The state set by an earlier unclean open stays 1 until a check-point succeeds, so a clean
    // close in between does not end the need for checking.
    if (sq_states_get(integrity->states, SQ_STATES_UNCLEAN_SHUTDOWN) == 1) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "The Strathom has been shut down uncleanly in the past and verify has not yet\ncompleted.");
        return true;
    }
    return false;
}

void free_clusters(sq_integrity_t *integrity) {
    // Exclusive, because sq_integrity_needs_check searches the array's own storage under the
    // shared lock. Setting the pointer to NULL makes a second call harmless.
    mutex_shared_lock(integrity->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (integrity->clusters != nullptr)
        array_destroy(integrity->clusters);
    integrity->clusters = nullptr;
    mutex_shared_unlock(integrity->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

}  // namespace

errstack_t *sq_integrity_create(sq_master_journal_t *master, log_t *log, sq_statistics_t *statistics,
                                sq_states *states, bool unclean, sq_integrity_t **out) {
    sq_master_journal_check(master);
    TL_ASSERT(states != nullptr && out != nullptr, "sq_integrity_check: Integrity is NULL.");
    *out = nullptr;
    // Made before the structure is allocated, so a failure can return with nothing to free and
    // `*out` still NULL.
    mutex_shared_t *lock = nullptr;
    errstack_t *error = sq_wrap_mutex_shared_create(log, &lock, "integrity mutex", TL_MUTEX_RANK_NONE);
    if (error != nullptr)
        return error;
    auto *integrity = static_cast<sq_integrity_t *>(mem_alloc(sizeof(sq_integrity_t)));
    std::memset(integrity, 0, sizeof(*integrity));
    integrity->magic1 = SQ_INTEGRITY_MAGIC1;
    integrity->magic2 = SQ_INTEGRITY_MAGIC2;
    integrity->lock = lock;
    integrity->states = states;
    integrity->master = master;
    // Needs `states` already assigned above, since the helper reads and sets the state through the
    // structure.
    const bool was_unclean = note_shutdown(integrity, log, statistics, unclean);
    integrity->tag = static_cast<uint32_t>(sq_states_get(states, SQ_STATES_INTEGRITY_TAG));
    // Needed recovery takes precedence over a list: `clusters` stays NULL here, as
    // sq_integrity_check demands when all clusters are checked.
    if (sq_master_journal_needs_recovery(master)) {
        integrity->checking = 1;
        integrity->check_all = 1;
    } else if (!sq_master_journal_none_loaded(master) || was_unclean) {
        integrity->checking = 1;
        // The array belongs to this structure from here on and is freed by it. It must be
        // ascending, because it is searched by bisection.
        integrity->clusters = sq_master_journal_recovered_clusters(master);
    }
    if (integrity->checking) {
        // A new round: no cluster carries the new tag yet.
        ++integrity->tag;
        // With 7 in the states the round runs under 8, so a cluster still carrying 7 counts as
        // unchecked. Without checking the tag stays as read.
        sq_states_set(states, SQ_STATES_INTEGRITY_TAG, integrity->tag);
    }
    sq_integrity_check(integrity);
    *out = integrity;
    return nullptr;
}

void sq_integrity_destroy(sq_integrity_t *integrity) {
    sq_integrity_check(integrity);
    if (integrity->clusters != nullptr)
        array_destroy(integrity->clusters);
    mutex_shared_destroy(integrity->lock);
    integrity->magic1 = SQ_INTEGRITY_DEAD1;
    integrity->magic2 = SQ_INTEGRITY_DEAD2;
    mem_free(integrity);
}

bool sq_integrity_is_checking(sq_integrity_t *integrity) {
    sq_integrity_check(integrity);
    return integrity->checking != 0;
}

bool sq_integrity_is_checking_all(sq_integrity_t *integrity) {
    sq_integrity_check(integrity);
    return integrity->check_all != 0;
}

uint32_t sq_integrity_get_tag(sq_integrity_t *integrity) {
    sq_integrity_check(integrity);
    return integrity->tag;
}

bool sq_integrity_needs_check(sq_integrity_t *integrity, uint32_t cluster, uint32_t stored_tag) {
    sq_integrity_check(integrity);
    // Tested first so that a cluster checked in this round is skipped even under check all. With
    // tag 8 and the list 3, 9: cluster 9 with stored tag 7 needs a check, with 8 it does not, and
    // cluster 5 never does.
    if (stored_tag == integrity->tag)
        return false;
    if (integrity->check_all)
        return true;
    if (!integrity->checking)
        return false;
    mutex_shared_lock(integrity->lock, MUTEX_SHARED_LOCK_SHARED);
    bool listed = false;
    // NULL once the list has been dropped: checking may still be on, but then no cluster is
    // selected.
    if (integrity->clusters != nullptr) {
        const auto *data = static_cast<const uint32_t *>(array_data(integrity->clusters));
        const uwide n = array_get_length(integrity->clusters);
        listed = n > 0 && std::binary_search(data, data + n, cluster);
    }
    mutex_shared_unlock(integrity->lock, MUTEX_SHARED_LOCK_SHARED);
    return listed;
}

bool sq_integrity_cluster_needs_check(sq_integrity_t *integrity, const sq_cluster_t *cluster) {
    return sq_integrity_needs_check(integrity, sq_cluster_get_number(cluster), sq_cluster_get_integrity_tag(cluster));
}

void sq_integrity_mark_cluster(sq_integrity_t *integrity, sq_cluster_t *cluster) {
    sq_integrity_check(integrity);
    // Stored unconditionally, so call this only after the cluster has passed; its later loads in
    // this round skip the check.
    sq_cluster_set_integrity_tag(cluster, integrity->tag);
}

errstack_t *sq_integrity_check_loaded(sq_integrity_t *integrity, uint32_t cluster, uint32_t *stored_tag,
                                      sq_integrity_check_t check, void *context) {
    if (!sq_integrity_needs_check(integrity, cluster, *stored_tag))
        return nullptr;
    // Runs without the integrity mutex held. On an error the stored tag keeps its old value, so
    // the next load checks the cluster again.
    errstack_t *error = check(context, cluster);
    if (error == nullptr)
        *stored_tag = integrity->tag;
    return error;
}

void sq_integrity_drop_clusters(sq_integrity_t *integrity) {
    sq_integrity_check(integrity);
    free_clusters(integrity);
    integrity->check_all = 0;
}

errstack_t *sq_integrity_checkpoint(sq_integrity_t *integrity, log_t *log) {
    sq_integrity_check(integrity);
    // Comes first because it can fail: the unclean state and the plan then survive, and a later
    // open still treats the store as unclean.
    errstack_t *error = sq_master_journal_recovery_done(integrity->master, log);
    if (error != nullptr)
        return error;
    sq_states_set(integrity->states, SQ_STATES_UNCLEAN_SHUTDOWN, 0);
    free_clusters(integrity);
    integrity->checking = 0;
    integrity->check_all = 0;
    return nullptr;
}

void sq_integrity_check(const sq_integrity_t *integrity) {
    TL_ASSERT(integrity != nullptr, "sq_integrity_check: Integrity is NULL.");
    if (integrity == nullptr)
        return;
    TL_ASSERT(integrity->magic1 == SQ_INTEGRITY_MAGIC1, "sq_integrity_check: Integrity MAG1.");
    TL_ASSERT(integrity->magic2 == SQ_INTEGRITY_MAGIC2, "sq_integrity_check: Integrity MAG2.");
    TL_ASSERT(!integrity->check_all || integrity->checking, "Can not check all clusters without enabling checking.");
    TL_ASSERT(!integrity->check_all || integrity->clusters == nullptr,
              "Cluster array must be NULL if checking all clusters.");
}
