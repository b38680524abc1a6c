/*
 * Drives the verify of a store from a bit set of actions, handing back an error stack for what
 * stopped it and a status word for what it found. A full run goes from sq_verify_pool, which
 * publishes the progress texts, through sq_verify_run, which counts warnings on a twin of the
 * caller's log, to run_verify, which takes the access operation and walks the actions in a fixed
 * order. The steps share one Run: the transaction, the caller's status and two statistics tables.
 * Steps that need another access mode end the operation and begin a new one, so a failed step may
 * leave none held. The recovery, reuse table and single BLOB checks are entered separately and use
 * the same cluster and BLOB checks underneath.
 */
#include "maintenance/sq_verify.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_table.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_integrity.h"
#include "maintenance/sq_master_journal.h"
#include "maintenance/sq_verify_blobs.h"
#include "maintenance/sq_verify_cluster.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "maintenance/sq_verify_index.h"
#include "maintenance/sq_verify_references.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_verify_statistics.h"
#include "maintenance/sq_verify_thread.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_verify";

namespace {

// Written to the cluster table verify state when a cluster pass has finished; any other value
// found there is replaced by it.
constexpr uint32_t VERIFIED_TABLE_STATE = 0x0D80313E;
// Selects the table entries that sq_verify_reuse_table walks.
constexpr uint8_t TABLE_FLAG_COMPACT = 0x2;

// The BLOB list check with the driver's status word: 1 when a BLOB was corrupt.
errstack_t *check_blob_lists(log_t *log, sq_cluster_view_t *view, sq_blob_iterator_t *iterator, uint32_t lock,
                             sq_statistics_t *statistics, tl_observe_t *observe, int *found, bool fast) {
    uint32_t status = 0;
    // The status word is copied out even when an error comes back, so a caller can learn of a
    // corrupt BLOB and of the failure from the same call.
    errstack_t *error = sq_verify_blob_lists(log, view, iterator, lock, statistics, observe, &status, fast);
    *found = static_cast<int>(status);
    return error;
}

// ---- Driver ------------------------------------------------------------------------------

bool has(uint64_t actions, uint64_t bits) { return (actions & bits) != 0; }

// Such a store is refused by the cluster pass and by sq_verify_blob; recovery accepts it but asks
// for the fast BLOB check.
bool is_analysis(const sq_strathom *strathom) { return sq_strathom_get_setting(strathom, SQ_SETTINGS_POOL_TYPE) == 1; }

errstack_t *analysis_refused() {
    return es_create(SQ_ERROR_UNSUPPORTED, "%s is unsupported on an analysis Strathom.", "Verify");
}

uint64_t state_of(sq_strathom *strathom, uint32_t number) {
    return sq_states_get(sq_strathom_get_states(strathom), number);
}

// The rule for a reference action limited to a cluster list: counts the whole store
// cannot vouch for refuse it.
errstack_t *check_cluster_list_rule(sq_strathom *strathom) {
    // Any value other than 1 counts as inactive. Callers ask for this rule only when they hold a
    // cluster list; a run over all clusters is not bound by it.
    if (state_of(strathom, SQ_STATES_COMPACT_DISABLED) == 1)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RCV or RCVOL cannot be limited to specific clusters because the compact disabled state is "
                         "active. It must be performed on all clusters.");
    // One of the two doubt states is enough to refuse the list.
    if (state_of(strathom, SQ_STATES_REFERENCE_COUNTS_SUSPECT) == 1 ||
        state_of(strathom, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RCV or RCVOL cannot be limited to specific clusters because chunklet reference counts are "
                         "in doubt. It must be performed on all clusters.");
    return nullptr;
}

// The store verify's state between its steps.
struct Run {
    sq_transaction *transaction;
    sq_strathom *strathom;
    log_t *log;
    tl_observe_t *observe;
    uint64_t actions;
    // Belongs to the caller. The steps only ever raise it to corrupt; they never set it back to
    // OK.
    int *status;
    // Starts empty and is filled by the disk statistic, the cluster pass and the BLOB pass. It
    // replaces the live figures only if both passes were selected.
    sq_statistics_t *collected = nullptr;
    // Copy of the live table made before the first action, handed to sq_verify_apply_statistics
    // beside the live and the collected one.
    sq_statistics_t *start = nullptr;

    // Asked from the transaction at each use, so no view pointer is kept across an operation that
    // ends and begins again.
    sq_cluster_view_t *view() const { return sq_transaction_get_cluster_view(transaction); }

    // `current` is the step about to run, in the numbering of STATUS_ITEMS; 0 stands for a run
    // still being set up. A run without an observer has no texts to update.
    void texts(uint64_t current) const {
        if (observe != nullptr)
            sq_verify_status_update(observe, actions, current);
    }
    void depth(const char *name) const {
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Verifying depth %s...", name);
        if (observe != nullptr)
            tl_observe_set_value(observe, "Verify Depth", name, 0);
    }
    // Called once per counted step, not once per run: a request for the fast index check and the
    // BLOB index adds 2. The statistics steps do not count.
    void count() const {
        sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_OP_VERIFY_COUNT, 1);
    }
    errstack_t *begin(uint32_t mode, uint32_t how) const {
        return sq_transaction_begin_operation(transaction, log, mode, SQ_ACCESS_KIND_VERIFY, how);
    }
    // Does nothing when no operation is held, so switch_to also works after a step that has
    // already ended its own.
    void end() const {
        if (sq_transaction_in_operation(transaction))
            sq_transaction_end_operation(transaction);
    }
    // The old operation is ended before the new one is asked for, so nothing is held in between
    // and what was read before may have changed. When the new one fails, the run is left without
    // an operation and run_verify skips its closing write.
    errstack_t *switch_to(uint32_t mode, uint32_t how) const {
        end();
        return begin(mode, how);
    }
};

errstack_t *cluster_pass(Run &r) {
    if (is_analysis(r.strathom))
        return analysis_refused();
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(r.strathom);
    // Covers the cluster numbers up to the highest one at this moment. The iterator is owned here
    // and freed whether or not the walk fails.
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_all_numbers(
        sq_cluster_cache_get_header_log(cache), sq_cluster_cache_get_highest_cluster(cache));
    const bool full = has(r.actions, SQ_VERIFY_CLUSTERS);
    // The full check wins over the table-only one. CLUSTER_TABLE alone gives {false, true, false},
    // CLUSTER_TABLE with CLUSTERS gives {false, false, true}, and CLUSTERS_FAST alone gives
    // {false, false, false}.
    const sq_verify_pass_t pass{false, has(r.actions, SQ_VERIFY_CLUSTER_TABLE) && !full, full};
    r.texts(pass.table_only ? SQ_VERIFY_CLUSTER_TABLE : SQ_VERIFY_CLUSTERS);
    r.count();
    errstack_t *error = sq_verify_cluster_tree(r.strathom, r.log, r.view(), iterator, r.collected, &pass,
                                               r.observe, nullptr);
    sq_cluster_iterator_destroy(iterator);
    // Only a pass that reached its end may close the recounts and mark the table as verified;
    // after an error those states stay as they were.
    if (error == nullptr)
        error = sq_verify_finish_cluster_pass(r.strathom, r.log);
    return error;
}

errstack_t *blob_data_pass(Run &r) {
    sq_blob_iterator_t *iterator =
        sq_blob_tree_iterate_from(sq_strathom_get_blob_tree(r.strathom), nullptr, SQ_BLOB_LOCK_WRITE);
    r.texts(SQ_VERIFY_BLOB_DATA);
    r.count();
    int found = SQ_VERIFY_STATUS_OK;
    // With both BLOB data bits set the fast check is used, the reverse of the cluster pass, where
    // the full check wins.
    errstack_t *error = check_blob_lists(r.log, r.view(), iterator, SQ_BLOB_LOCK_WRITE, r.collected,
                                                  r.observe, &found, has(r.actions, SQ_VERIFY_BLOB_DATA_FAST));
    // Done before the error is looked at, so corrupt BLOBs seen ahead of a failure still reach the
    // caller's status.
    if (found != SQ_VERIFY_STATUS_OK)
        *r.status = SQ_VERIFY_STATUS_CORRUPT;
    sq_blob_iterator_destroy(iterator);
    return error;
}

// Online reference verify: started or resumed, then it goes on as a work-queue job.
// Returns with an operation held again on success.
errstack_t *references_online(Run &r, const array_t *clusters) {
    // A rebuild and a verify phase both count as busy. Busy requires the resume bit and not busy
    // requires the start bit; the two other pairings are refused below.
    const uint64_t phase = state_of(r.strathom, SQ_STATES_RCVOL_PHASE);
    const bool busy = phase == SQ_RCVOL_PHASE_REBUILDING || phase == SQ_RCVOL_PHASE_VERIFYING;
    // No start bit means a resume: run_actions calls this with at least one of the two bits, and
    // sq_verify_check_request has refused both together.
    if (!has(r.actions, SQ_VERIFY_REFERENCES_ONLINE)) {
        if (!busy)
            return es_create(SQ_ERROR_INVALID_ARGUMENT,
                             "RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or "
                             "verifying.");
    } else if (busy) {
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RCVOL is rebuilding or verifying and must be resumed using the \"+R\" argument.");
    } else if (clusters != nullptr) {
        // Tested for a start only. A resume has no list of its own, as the request check turns
        // that pairing away.
        errstack_t *error = check_cluster_list_rule(r.strathom);
        if (error != nullptr)
            return error;
    }
    r.texts(SQ_VERIFY_REFERENCES_ONLINE);
    r.count();
    // The operation is given up before the job is started, and a new shared-read one is taken only
    // if the start worked.
    r.end();
    // A resumed job gets no cluster list, because it goes on over the clusters it was started
    // with.
    errstack_t *error = sq_verify_references_online_start(r.transaction, r.log, sq_strathom_get_statistics(r.strathom),
                                                          busy ? nullptr : clusters, true);
    if (error == nullptr)
        error = r.begin(SQ_ACCESS_SHARED_READ, SQ_ACCESS_WAIT);
    return error;
}

// Statistics collected by the cluster and BLOB passes take the place of the live ones.
// Leaves the run in a shared-read operation on success.
errstack_t *apply_collected(Run &r) {
    // The two bits together make 5, the number of the "Statistics" item, so the texts show the
    // clusters and BLOB steps as completed.
    r.texts(SQ_VERIFY_CLUSTERS | SQ_VERIFY_BLOB_DATA);
    // The tables are exchanged under exclusive read only; the writes that follow run under shared
    // read again, so the stronger mode is held for as short a time as possible.
    errstack_t *error = r.switch_to(SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    sq_verify_apply_statistics(r.log, r.start, sq_strathom_get_statistics(r.strathom), r.collected);
    error = r.switch_to(SQ_ACCESS_SHARED_READ, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    // Modified clusters go out before the checkpoint, and a failed write prevents it, so that no
    // checkpoint is made over clusters that are still unwritten.
    error = sq_cluster_view_write_modified(r.view(), r.log);
    if (error == nullptr)
        error = sq_integrity_checkpoint(sq_strathom_get_integrity(r.strathom), r.log);
    return error;
}

// The exclusive-write phase: run only for exactly these action sets.
bool runs_write_phase(uint64_t actions) {
    // Whole sets are compared, not single bits: CHUNKLET_REFERENCES alone enters the phase, while
    // the same bit joined with CLUSTERS does not. A new action set that needs exclusive write must
    // be added here.
    return actions == SQ_VERIFY_DEPTH_FULL || actions == SQ_VERIFY_INDEX_CLUSTER_REFERENCES ||
           actions == SQ_VERIFY_CHUNKLET_REFERENCES || actions == SQ_VERIFY_REPOPULATE_INDEX;
}

errstack_t *write_phase(Run &r, bool skip_compact, const array_t *clusters) {
    // The shared-read operation is gone once this is called, even if exclusive write is refused.
    // On success the phase does not switch back: run_verify does its closing write and ends the
    // operation in this mode.
    errstack_t *error = r.switch_to(SQ_ACCESS_EXCLUSIVE_WRITE, SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    if (r.actions == SQ_VERIFY_DEPTH_FULL)
        r.depth("Full");
    if (has(r.actions, SQ_VERIFY_INDEX_CLUSTER_REFERENCES)) {
        r.texts(SQ_VERIFY_INDEX_CLUSTER_REFERENCES);
        r.count();
        error = sq_verify_index_cluster_references(r.strathom, r.log, r.view(), r.observe, false);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_REPOPULATE_INDEX)) {
        r.texts(SQ_VERIFY_REPOPULATE_INDEX);
        r.count();
        error = sq_verify_repopulate_index(r.strathom, r.log, r.view(), r.observe);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_CHUNKLET_REFERENCES)) {
        r.texts(SQ_VERIFY_CHUNKLET_REFERENCES);
        // Of the steps in this phase only this one takes the cluster list, so the rule is tested
        // here and does not hold up the others.
        if (clusters != nullptr) {
            error = check_cluster_list_rule(r.strathom);
            if (error != nullptr)
                return error;
        }
        r.count();
        error = sq_verify_references_on_list(r.strathom, r.log, r.view(), skip_compact, r.observe, clusters, nullptr);
    }
    return error;
}

// Both pointers are cleared after the release, so a second call finds nothing to free.
void release_tables(Run &r) {
    if (r.collected != nullptr)
        sq_statistics_destroy(r.collected);
    if (r.start != nullptr)
        sq_statistics_destroy(r.start);
    r.collected = nullptr;
    r.start = nullptr;
}

// Whether the journals still hold anything a recovery verify must look at.
bool recovery_pending(sq_strathom *strathom) {
    // A store without a master journal has nothing pending. Otherwise one loaded journal is
    // enough, even if no recovery is needed, and run_verify then leaves the unclean shutdown state
    // alone.
    sq_master_journal_t *master = sq_strathom_get_master_journal(strathom);
    if (master == nullptr)
        return false;
    return sq_master_journal_needs_recovery(master) || !sq_master_journal_none_loaded(master);
}

// The actions of the driver in their order. A failure returns at once; whether the
// run still holds its operation decides whether the closing write happens.
errstack_t *run_actions(Run &r, bool skip_compact, const array_t *clusters) {
    // The depth text moves on with the run: a Data run shows "Data", an Index run "Data" then
    // "Index", and a Full run "Data", "Index" and at last "Full" in write_phase. Other action sets
    // never set it here.
    if (r.actions == SQ_VERIFY_DEPTH_DATA || r.actions == SQ_VERIFY_DEPTH_INDEX || r.actions == SQ_VERIFY_DEPTH_FULL)
        r.depth("Data");
    errstack_t *error = nullptr;
    if (has(r.actions, SQ_VERIFY_INDEX_FAST)) {
        r.texts(SQ_VERIFY_INDEX_FAST);
        r.count();
        error = sq_verify_index(r.strathom, r.log, r.view(), r.observe);
        if (error != nullptr)
            return error;
    }
    // The three cluster bits lead to one single pass; cluster_pass picks the strongest check among
    // them.
    if (has(r.actions, SQ_VERIFY_CLUSTERS | SQ_VERIFY_CLUSTER_TABLE | SQ_VERIFY_CLUSTERS_FAST)) {
        error = cluster_pass(r);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_BLOB_INDEX)) {
        r.texts(SQ_VERIFY_BLOB_INDEX);
        r.count();
        error = sq_blob_tree_verify(sq_strathom_get_blob_tree(r.strathom), false, r.log);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_BLOB_DATA | SQ_VERIFY_BLOB_DATA_FAST)) {
        error = blob_data_pass(r);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_REFERENCES_ONLINE | SQ_VERIFY_REFERENCES_ONLINE_RESUME)) {
        error = references_online(r, clusters);
        if (error != nullptr)
            return error;
    }
    // Two separate tests, because has() accepts either bit of a mask. The collected table is
    // complete only after both full passes; with one of them, or with the fast variants, replacing
    // the live figures would lose what was not collected.
    if (has(r.actions, SQ_VERIFY_CLUSTERS) && has(r.actions, SQ_VERIFY_BLOB_DATA)) {
        error = apply_collected(r);
        if (error != nullptr)
            return error;
    }
    if (has(r.actions, SQ_VERIFY_STATISTICS)) {
        r.texts(SQ_VERIFY_STATISTICS);
        // The comparison needs figures that hold still, hence exclusive read. The run drops back
        // to shared read right after this step.
        error = r.switch_to(SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_TRY);
        if (error != nullptr)
            return error;
        error = sq_verify_statistics(r.strathom, r.log, r.observe, r.view());
        if (error != nullptr)
            return error;
    }
    // Brings every path to the same mode for the index steps. It runs even if shared read is
    // already held, which then is ended and taken anew.
    error = r.switch_to(SQ_ACCESS_SHARED_READ, SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    if (r.actions == SQ_VERIFY_DEPTH_INDEX || r.actions == SQ_VERIFY_DEPTH_FULL)
        r.depth("Index");
    if (has(r.actions, SQ_VERIFY_INDEX_CHUNKLET_REFERENCES)) {
        r.texts(SQ_VERIFY_INDEX_CHUNKLET_REFERENCES);
        r.count();
        error = sq_verify_index_chunklet_references(r.transaction, r.log);
        if (error != nullptr)
            return error;
    }
    // Must stay last: it leaves the run in exclusive write, and no step after it would find the
    // shared-read operation it expects.
    if (runs_write_phase(r.actions))
        error = write_phase(r, skip_compact, clusters);
    return error;
}

// One status item of the texts, in the order they are listed.
struct StatusItem {
    uint64_t bits;  // every bit must be selected
    // Place of the item in the run, compared with the current step: lower is completed, equal is
    // being verified, higher is pending.
    uint64_t number;
    const char *name;
};

// The numbers must rise in the order in which the steps run. "Statistics" has 5 so that it falls
// between BLOB Data (4) and the index steps (8 and up), and it is listed only when both passes
// that feed it are selected. Actions without an item, such as the fast checks, do not show in the
// texts.
constexpr StatusItem STATUS_ITEMS[] = {
    {SQ_VERIFY_CLUSTERS, 1, "Clusters"},
    {SQ_VERIFY_BLOB_INDEX, 2, "BLOB Index"},
    {SQ_VERIFY_BLOB_DATA, 4, "BLOB Data"},
    {SQ_VERIFY_CLUSTERS | SQ_VERIFY_BLOB_DATA, 5, "Statistics"},
    {SQ_VERIFY_INDEX_CHUNKLET_REFERENCES, 8, "Index Chunklet References"},
    {SQ_VERIFY_INDEX_CLUSTER_REFERENCES, 16, "Index Cluster References"},
    {SQ_VERIFY_CHUNKLET_REFERENCES, 32, "Chunklet References"},
    {SQ_VERIFY_REFERENCES_ONLINE, SQ_VERIFY_REFERENCES_ONLINE, "Chunklet References Online"},
};

// Puts the separator in front of the first name too; cut_leading takes it off at the end, so the
// loop needs no special first case.
void append_item(std::string &text, const char *name) {
    text += ", ";
    text += name;
}

// Skips the two characters of the leading separator: ", Clusters, BLOB Index" becomes "Clusters,
// BLOB Index". The result points into `text` and is good only while that string lives unchanged.
const char *cut_leading(const std::string &text) { return text.empty() ? "" : text.c_str() + 2; }

// The cluster view's modified clusters are written, then the first error kept.
errstack_t *write_modified(sq_cluster_view_t *view, log_t *log, errstack_t *error) {
    // The write is tried even when `error` is already set, so a failed verify still saves the
    // clusters it changed. If both fail, the earlier error is returned.
    return es_keep_first(error, sq_cluster_view_write_modified(view, log));
}

}  // namespace

bool sq_verify_actions_valid(uint64_t actions) { return (actions & ~static_cast<uint64_t>(SQ_VERIFY_ACTIONS_ALL)) == 0; }

// Names one action at a time; a combination of bits gives NULL. The strings are literals and must
// not be freed.
const char *sq_verify_action_name(uint64_t action) {
    switch (action) {
        case SQ_VERIFY_CLUSTERS: return "Clusters";
        case SQ_VERIFY_BLOB_INDEX: return "BLOB Index";
        case SQ_VERIFY_BLOB_DATA: return "BLOB Data";
        case SQ_VERIFY_INDEX_CHUNKLET_REFERENCES: return "Index Chunklet References";
        case SQ_VERIFY_INDEX_CLUSTER_REFERENCES: return "Index Cluster References";
        case SQ_VERIFY_CHUNKLET_REFERENCES: return "Chunklet References";
        case SQ_VERIFY_CLUSTER_TABLE: return "Cluster Table";
        case SQ_VERIFY_CLUSTERS_FAST: return "Clusters (fast)";
        case SQ_VERIFY_INDEX_FAST: return "Index (fast)";
        case SQ_VERIFY_REPOPULATE_INDEX: return "Repopulate Index";
        case SQ_VERIFY_BLOB_DATA_FAST: return "BLOB Data (fast)";
        case SQ_VERIFY_STATISTICS: return "Statistics";
        case SQ_VERIFY_CLUSTER: return "Cluster";
        case SQ_VERIFY_CLUSTER_FAST: return "Cluster (fast)";
        case SQ_VERIFY_REFERENCES_ONLINE: return "Chunklet References Online";
        case SQ_VERIFY_REFERENCES_ONLINE_RESUME: return "Chunklet References Online (resume)";
        default: return nullptr;
    }
}

// Matches the whole set, so a depth with one more or one fewer bit has no name.
const char *sq_verify_depth_name(uint64_t actions) {
    switch (actions) {
        case SQ_VERIFY_DEPTH_DATA: return "Data";
        case SQ_VERIFY_DEPTH_INDEX: return "Index";
        case SQ_VERIFY_DEPTH_FULL: return "Full";
        default: return nullptr;
    }
}

// Looks at the request alone and touches no store. run_verify calls it before taking an operation,
// so a refused request leaves nothing to undo.
errstack_t *sq_verify_check_request(uint64_t actions, const array_t *clusters) {
    if (!sq_verify_actions_valid(actions))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown verify actions 0x%llX.",
                         static_cast<unsigned long long>(actions));
    if (has(actions, SQ_VERIFY_REFERENCES_ONLINE) && has(actions, SQ_VERIFY_REFERENCES_ONLINE_RESUME))
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RCVOL cannot be started and resumed by the same request.");
    if (clusters != nullptr && has(actions, SQ_VERIFY_REFERENCES_ONLINE_RESUME))
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RCVOL cannot be resumed with a cluster list: it resumes over the clusters it started "
                         "with.");
    return nullptr;
}

// Takes over both stacks, returns one and destroys the other. An operational error outranks a
// finding: corrupt first and cancelled second returns the cancelled one. Two findings, or a first
// error that is no finding, return the first.
errstack_t *sq_verify_join_errors(errstack_t *first, errstack_t *second) {
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    const auto finding = [](errstack_t *e) {
        const int32_t code = es_get_code(e);
        return code == SQ_ERROR_BLOB_NOT_FOUND || code == SQ_ERROR_CORRUPT;
    };
    if (finding(first) && !finding(second)) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}

errstack_t *sq_verify_status_text(void *context, char *buffer) {
    // Reads the caller's status word at the moment of the call, so the word must outlive the
    // registration made in sq_verify_pool.
    const int status = *static_cast<const int *>(context);
    const char *text = nullptr;
    switch (status) {
        case SQ_VERIFY_STATUS_OK: text = "OK"; break;
        case SQ_VERIFY_STATUS_CORRUPT: text = "Corrupt"; break;
        case SQ_VERIFY_STATUS_ERROR: text = "Error"; break;
        default:
            // The buffer is filled even on this path, so an observer that ignores the error still
            // has a terminated string to show.
            std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", TL_OBSERVE_UNAVAILABLE);
            return es_create(-1, "Unknown Verify Status.");
    }
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", text);
    return nullptr;
}

void sq_verify_status_update(tl_observe_t *observe, uint64_t actions, uint64_t current) {
    // Starting and resuming share one item in the table, so the resume bit is mapped onto the
    // start bit in both the set and the current step.
    if (has(actions, SQ_VERIFY_REFERENCES_ONLINE_RESUME))
        actions |= SQ_VERIFY_REFERENCES_ONLINE;
    if (current == SQ_VERIFY_REFERENCES_ONLINE_RESUME)
        current = SQ_VERIFY_REFERENCES_ONLINE;
    std::string completed, now, pending;
    for (const StatusItem &item : STATUS_ITEMS) {
        // All bits of an item are required. Example: clusters, BLOB index and BLOB data selected
        // with the BLOB index running (2) gives completed "Clusters", current "BLOB Index" and
        // pending "BLOB Data, Statistics".
        if ((actions & item.bits) != item.bits)
            continue;
        if (item.number < current)
            append_item(completed, item.name);
        else if (item.number == current)
            append_item(now, item.name);
        else
            append_item(pending, item.name);
    }
    tl_observe_set_value(observe, "Verification Completed", cut_leading(completed), 0);
    tl_observe_set_value(observe, "Verification Pending", cut_leading(pending), 0);
    // With 0 no item can match, so every selected one is pending and this text says that the run
    // is being set up.
    tl_observe_set_value(observe, "Currently Verifying", current == 0 ? "Initialising" : cut_leading(now), 0);
}

namespace {

// What a run reported of damage found or fixed (sq_verify_message_is_finding), counted
// on a log of the run's own; its messages still reach the caller's callback.
struct Findings {
    // The callback and context of the caller's log, to which each message is passed on; may be
    // empty.
    log_callback_t next = nullptr;
    void *next_context = nullptr;
    // Atomic so that messages logged from several threads are all counted.
    std::atomic<uint64_t> count{0};
};

void note_finding(void *context, log_level level, const char *source, const char *prefix, const char *file,
                  const char *function, int line, const char *message) {
    auto *findings = static_cast<Findings *>(context);
    if (sq_verify_message_is_finding(level, message))
        findings->count.fetch_add(1, std::memory_order_relaxed);
    // Messages are forwarded unchanged whether counted or not, so the caller's log misses nothing.
    if (findings->next != nullptr)
        findings->next(findings->next_context, level, source, prefix, file, function, line, message);
}

errstack_t *run_verify(sq_transaction *transaction, log_t *log, uint64_t actions, bool skip_compact,
                       const array_t *clusters, int *status);

// Warnings a run may log that say nothing about the store's data: what lies beside it,
// settings, and caches, index or volume too small for the load. Matched at the start
// of the message, or anywhere for the texts that begin with a name.
struct Surroundings {
    const char *text;
    bool anywhere;
};
// A warning that is not about stored data needs an entry here, otherwise it turns a good run into
// a corrupt one. Conversely, rewording such a message where it is logged breaks the match.
constexpr Surroundings kSurroundings[] = {
    {"Repository contains foreign file \"", false},
    {"Found foreign file \"", false},
    {" setting has been deprecated. The setting no longer has an effect.", true},
    {" can be read by other users (mode ", true},
    {"Cluster header cache is too small.", false},
    {"Cluster cache index is full.", false},
    {"Index cycle too deep. Index is either unbalanced or nearly full.", false},
    {"Couldn't compress bitmap run. Perhaps the index is too dense?", false},
    {"Index is not yet ordered properly. Shrinking aborted.", false},
    {"BLOB tree reached the maximum allowable number of sub-trees ", false},
    {"Work queue is throttled at ", false},
    {"The volume of the Strathom is full: its disk reserve ", false},
    {"Failed to parse a valid index load thread count.", false},
    {"Unable to determine new chunklet extractor thread count.", false},
    {"Turning off compression in a repository created with compression", false},
    {"Turning on compression in a repository created with compression", false},
};

}  // namespace

bool sq_verify_message_is_finding(log_level level, const char *message) {
    // Warnings and worse count, up to but not including the silence level, which is a threshold
    // and not a kind of message.
    if (level < LOG_LEVEL_WARNING || level >= LOG_LEVEL_SILENCE)
        return false;
    if (message == nullptr)
        return true;
    for (const Surroundings &kind : kSurroundings) {
        // A text not marked `anywhere` must stand at the very start: "Cluster header cache is too
        // small." is ignored, while the same words after a prefix count as a finding.
        const bool matched = kind.anywhere ? std::strstr(message, kind.text) != nullptr
                                           : std::strncmp(message, kind.text, std::strlen(kind.text)) == 0;
        if (matched)
            return false;
    }
    return true;
}

errstack_t *sq_verify_run(sq_transaction *transaction, log_t *log, uint64_t actions, bool skip_compact,
                          const array_t *clusters, int *status) {
    // Lives on this stack frame while the twin's callback points to it, so the twin must be
    // destroyed before this function returns.
    Findings findings;
    log_get_callback(log, &findings.next, &findings.next_context);
    // The callback is set on a twin and not on the caller's log, whose own callback stays in
    // place. The caller must have set `*status` to OK beforehand, since it is read below and not
    // reset.
    log_t *watched = log_create_twin(log);
    log_set_callback(watched, note_finding, &findings);
    errstack_t *error = run_verify(transaction, watched, actions, skip_compact, clusters, status);
    log_destroy_child(watched);
    const uint64_t found = findings.count.load();
    // Damage the run found, fixed or not, is no clean bill of health.
    if (error == nullptr && found != 0 && *status == SQ_VERIFY_STATUS_OK) {
        *status = SQ_VERIFY_STATUS_CORRUPT;
        // Goes to the caller's log and not to the twin, which is gone by now.
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
                   "Verify reported %llu problem(s) found or fixed.", static_cast<unsigned long long>(found));
    }
    return error;
}

namespace {

errstack_t *run_verify(sq_transaction *transaction, log_t *log, uint64_t actions, bool skip_compact,
                       const array_t *clusters, int *status) {
    errstack_t *error = sq_verify_check_request(actions, clusters);
    if (error != nullptr)
        return error;
    Run r{transaction, sq_transaction_get_strathom(transaction), log, sq_transaction_get_observe(transaction),
          actions, status};
    // Failing here returns before the statistics tables exist, so there is nothing to release.
    error = r.begin(SQ_ACCESS_SHARED_READ, SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    if (r.observe != nullptr) {
        tl_observe_set_value(r.observe, "Verify Depth", TL_OBSERVE_UNAVAILABLE, 0);
        r.texts(0);
    }
    r.collected = sq_statistics_create();
    // Must be taken before the first action runs, or the copy would already contain changes made
    // during the verify.
    r.start = sq_statistics_copy_table(sq_strathom_get_statistics(r.strathom));
    sq_verify_disk_statistic(r.strathom, log, r.view(), r.collected);
    error = run_actions(r, skip_compact, clusters);
    // A step that failed to take its operation leaves nothing to close.
    if (sq_transaction_in_operation(transaction)) {
        // The view may still hold clusters an earlier failed store of the session could
        // not write. On a full volume they stay modified in the cache for the next write
        // that has room: nothing is lost, and what the verify found stands.
        errstack_t *written = sq_cluster_view_write_modified(r.view(), log);
        // Only a full disk is forgiven; any other write error counts against the run.
        if (written != nullptr && sq_strathom_is_out_of_disk(written)) {
            log_printf_error_stack(log, LOG_LEVEL_NOTICE, written, __FILE__, "", __LINE__,
                                   "Modified clusters are kept in memory until the volume has room.");
            es_destroy(written);
            written = nullptr;
        }
        // An error from the actions is kept over one from this write, since it came first and
        // tells why the run stopped.
        error = es_keep_first(error, written);
        r.end();
    }
    release_tables(r);
    // A verify that did not look at what the journals hold does not vouch for it.
    if (error == nullptr && !recovery_pending(r.strathom))
        sq_states_set(sq_strathom_get_states(r.strathom), SQ_STATES_UNCLEAN_SHUTDOWN, 0);
    return error;
}

}  // namespace

errstack_t *sq_verify_pool(sq_transaction *transaction, log_t *log, uint64_t actions, bool skip_compact,
                           const array_t *clusters, int *status) {
    // Unknown bits are a programming error here, whereas sq_verify_check_request answers them with
    // an error stack. Callers that take actions from outside should ask that function first.
    TL_ASSERT(sq_verify_actions_valid(actions), "Unknown verify actions.");
    *status = SQ_VERIFY_STATUS_OK;
    tl_observe_t *observe = sq_transaction_get_observe(transaction);
    errstack_t *error = nullptr;
    if (observe != nullptr) {
        tl_observe_attach_context(observe, status);
        tl_observe_set_value(observe, "Verify Depth", TL_OBSERVE_UNAVAILABLE, 0);
        sq_verify_status_update(observe, actions, 0);
        // The observer calls back for the status text and reads the live word each time. If the
        // registration fails, the verify is not run and the error is returned.
        error = tl_observe(observe, sq_verify_status_text, status, "Verify Status", 0);
    }
    if (error == nullptr) {
        error = sq_verify_run(transaction, log, actions, skip_compact, clusters, status);
        if (error == nullptr) {
            log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Verify complete.");
            sq_cluster_table_t *table = nullptr;
            // A store that cannot give its cluster table is still verified successfully: the error
            // is dropped and only the clearing of the table's verify mark is left out.
            errstack_t *no_table = sq_strathom_get_cluster_table(sq_transaction_get_strathom(transaction), &table);
            if (no_table != nullptr)
                es_destroy(no_table);
            else
                sq_cluster_table_clear_verify(table);
        } else {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Verify failed.");
        }
    }
    if (observe != nullptr) {
        for (const char *name : {"Verify Depth", "Verification Completed", "Verification Pending",
                                 "Currently Verifying"}) {
            // Errors of the clean-up are dropped, so they cannot hide the result of the verify.
            errstack_t *dropped = tl_observe_remove(observe, name, 0);
            if (dropped != nullptr)
                es_destroy(dropped);
        }
        // `status` belongs to the caller and may be gone after the return, so the registration and
        // the attached context that point to it must both be removed here on success and failure
        // alike.
        errstack_t *dropped = tl_observe_deregister(observe, status, "Verify Status", true, 0);
        if (dropped != nullptr)
            es_destroy(dropped);
        tl_observe_detach_context(observe, status);
    }
    // An error outranks a finding: a status already raised to corrupt becomes error when the run
    // could not finish.
    if (error != nullptr) {
        es_push(error, "Error verifying the repository.");
        *status = SQ_VERIFY_STATUS_ERROR;
    }
    return error;
}

// Has three outcomes: NULL with `*valid` true for a good BLOB, NULL with `*valid` false for a
// corrupt one, and an error stack with `*valid` false when the check could not be made.
errstack_t *sq_verify_blob(sq_transaction *transaction, log_t *log, const uint8_t *tag, bool *valid) {
    *valid = false;
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    if (is_analysis(strathom))
        return analysis_refused();
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_TRY);
    const uint64_t width = sq_strathom_get_tag_width(strathom);
    // Two hex digits per tag byte and the terminator: a 20-byte tag takes 41 characters. The text
    // is made before the error is tested because the failure message below needs it too.
    char text[2 * SQ_BLOB_TAG_MAX + 1];
    sq_blob_tag_bytes_to_hex(tag, width, text);
    if (error == nullptr) {
        sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_OP_VERIFY_BLOB_COUNT, 1);
        if (sq_strathom_is_verbose(strathom))
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verifying BLOB %s.", text);
        error = sq_verify_blob_instances(strathom, log, sq_transaction_get_cluster_view(transaction), tag,
                                              SQ_BLOB_LOCK_WRITE, nullptr, false, true);
        sq_transaction_end_operation(transaction);
    }
    if (error == nullptr) {
        *valid = true;
        return nullptr;
    }
    // Corruption is the answer to the question and no failure, so its stack is destroyed. Other
    // codes, a BLOB that is not found included, are returned.
    if (es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        return nullptr;
    }
    es_push(error, "Error verifying BLOB %s.", text);
    return error;
}

errstack_t *sq_verify_blob_fast_check(log_t *log, sq_cluster_view_t *view, sq_blob_t *blob) {
    return sq_verify_blob_chunklets(log, view, nullptr, blob, true, false);
}

// Checks what the journals touched, in a strict order: clusters, BLOB tree, the BLOBs named by the
// journals, removal of partial BLOBs, write, checkpoint. Each step needs the ones before it to
// have worked, so the first error skips the rest. No access operation is taken here.
errstack_t *sq_verify_recovery(sq_strathom *strathom, log_t *log, sq_cluster_view_t *view,
                               sq_master_journal_t *master, tl_observe_t *observe, int *status) {
    *status = SQ_VERIFY_STATUS_OK;
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(strathom);
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_for_recovery(
        sq_cluster_cache_get_header_log(cache), sq_cluster_cache_get_highest_cluster(cache), master);
    const sq_verify_pass_t pass{true, false, true};
    // Read before the passes start, so the choice of the BLOB check below rests on the state the
    // journals had at the outset.
    const bool full_recovery = sq_master_journal_needs_recovery(master);
    errstack_t *error = sq_verify_cluster_tree(strathom, log, view, iterator, nullptr, &pass, observe, nullptr);
    sq_cluster_iterator_destroy(iterator);
    sq_integrity_t *integrity = sq_strathom_get_integrity(strathom);
    if (error == nullptr)
        sq_integrity_drop_clusters(integrity);
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(strathom);
    if (error == nullptr)
        error = sq_blob_tree_verify(tree, true, log);
    if (error == nullptr) {
        sq_blob_iterator_t *blobs = sq_blob_tree_iterate_journal_tags(tree, master, nullptr, SQ_BLOB_LOCK_WRITE);
        int found = SQ_VERIFY_STATUS_OK;
        // An analysis store refuses the full check; its open must not fail for that.
        error = check_blob_lists(log, view, blobs, SQ_BLOB_LOCK_WRITE, nullptr, observe, &found,
                                 full_recovery || is_analysis(strathom));
        if (found != SQ_VERIFY_STATUS_OK)
            *status = SQ_VERIFY_STATUS_CORRUPT;
        sq_blob_iterator_destroy(blobs);
    }
    // Partial BLOBs are deleted only once the tree and the journalled BLOBs have been checked,
    // since deleting works through those same structures.
    if (error == nullptr)
        error = sq_verify_remove_partial_blobs(strathom, log);
    if (error == nullptr)
        error = sq_cluster_view_write_modified(view, log);
    // The checkpoint comes last and only after a good write, so it covers the deletions made just
    // above as well.
    if (error == nullptr)
        error = sq_integrity_checkpoint(integrity, log);
    if (error != nullptr)
        *status = SQ_VERIFY_STATUS_ERROR;
    return error;
}

errstack_t *sq_verify_reuse_table(sq_strathom *strathom, log_t *log, sq_cluster_view_t *view, tl_observe_t *observe) {
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Cluster reuse table verify required due to settings change.");
    sq_cluster_table_t *table = nullptr;
    errstack_t *error = sq_strathom_get_cluster_table(strathom, &table);
    if (error != nullptr)
        return error;
    // Walks only the entries that carry the compact flag, up to the highest cluster, and not the
    // whole store.
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_for_flag(
        table, sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(strathom)), TABLE_FLAG_COMPACT);
    const sq_verify_pass_t pass{false, true, false};
    error = sq_verify_cluster_tree(strathom, log, view, iterator, nullptr, &pass, observe, nullptr);
    sq_cluster_iterator_destroy(iterator);
    // Table changes made before a failure are still written, and the verify's own error is kept
    // over one from the write.
    error = write_modified(view, log, error);
    // The state follows the setting only after both the walk and the write worked. After a failure
    // the old state stays and still differs from the changed setting.
    if (error == nullptr)
        sq_states_set(sq_strathom_get_states(strathom), SQ_STATES_STORE_COMPACT_CLUSTERS,
                      sq_strathom_get_setting(strathom, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0);
    return error;
}

errstack_t *sq_verify_remove_partial_blobs(sq_strathom *strathom, log_t *log) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(strathom);
    // Yields BLOBs that nothing references any more, locked for deletion.
    sq_blob_iterator_t *iterator = sq_blob_tree_iterate_unreferenced(tree, nullptr, SQ_BLOB_LOCK_DELETE);
    const uint64_t width = sq_blob_tree_get_tag_width(tree);
    errstack_t *error = nullptr;
    for (;;) {
        sq_blob_t *blob = nullptr;
        error = sq_blob_iterator_next(iterator, log, &blob);
        // No error and no BLOB means the end of the iterator.
        if (error != nullptr || blob == nullptr)
            break;
        char text[2 * SQ_BLOB_TAG_MAX + 1];
        // The text is made while the iterator still stands on this BLOB, as both messages below
        // need it after the BLOB is gone.
        sq_blob_tag_bytes_to_hex(sq_blob_iterator_get_tag(iterator), width, text);
        error = sq_blob_delete(blob, log);
        // The handle is released whether or not the delete worked; it is separate from the stored
        // BLOB.
        sq_blob_destroy(blob);
        if (error == nullptr) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Removed partially deleted BLOB %s.", text);
        } else if (es_get_code(error) == SQ_ERROR_CORRUPT || es_get_code(error) == SQ_ERROR_UNAVAILABLE) {
            log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                                   "Failed to remove a partially deleted BLOB %s. Error ignored.", text);
            es_destroy(error);
            error = nullptr;
        } else {
            break;
        }
        // Asked after each BLOB, so a termination request waits for one deletion at most. It is
        // returned as cancelled, whatever code the check gave.
        error = sq_wrap_termination_check();
        if (error != nullptr) {
            es_set_code(error, SQ_ERROR_CANCELLED);
            break;
        }
    }
    sq_blob_iterator_destroy(iterator);
    // Can only come from the iterator, as the same code from a delete was cleared in the loop. The
    // clean-up then ends early, but a recovery that called it goes on.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_UNAVAILABLE) {
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                               "Transient error detected while cleaning up unreferenced BLOBs. Cleanup did not "
                               "complete.");
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

// Call this only after a cluster pass that ended without error: it records that the whole store
// was walked. It always returns NULL.
errstack_t *sq_verify_finish_cluster_pass(sq_strathom *strathom, log_t *log) {
    (void)log;
    sq_states *states = sq_strathom_get_states(strathom);
    sq_states_set(states, SQ_STATES_STORE_COMPACT_CLUSTERS,
                  sq_strathom_get_setting(strathom, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0);
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(strathom);
    // For each of the three pending recounts the cache closes its count first and the state is
    // cleared after, so a state at 0 means that its recount has been closed.
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        sq_cluster_cache_end_recount_deleted_bytes(cache);
        sq_states_set(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
    }
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        sq_cluster_cache_end_recount_deleted_clusters(cache);
        sq_states_set(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
    }
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        sq_cluster_cache_end_recount_usage(cache);
        sq_states_set(states, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS, 0);
    }
    if (sq_states_get(states, SQ_STATES_CLUSTER_TABLE_VERIFY) != VERIFIED_TABLE_STATE)
        sq_states_set(states, SQ_STATES_CLUSTER_TABLE_VERIFY, VERIFIED_TABLE_STATE);
    sq_states_set(states, SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
    return nullptr;
}
