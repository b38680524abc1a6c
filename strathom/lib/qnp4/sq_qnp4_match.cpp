/*
 * Answers a menu of chunklets by asking the chunklet matcher about each one, carrying a cluster
 * from one look-up to the next. Two fields hold that state: `held` is a check-out that must be
 * given back, while `last_cluster` is just a number that outlives it. A menu call ends by giving
 * the cluster back, and the next look-up uses the number to check it out again. Calling the
 * single-chunklet function directly leaves the cluster held until a later menu call or the
 * destroy.
 */
#include "qnp4/sq_qnp4_match.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_transaction.h"
#include "handle/sq_session_handle.h"
#include "index/sq_chunklet_matcher.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_qnp4_match";

namespace {

constexpr uwide kCandidateCapacity = 10240;

errstack_t *check_in_held(sq_qnp4_match_t *match, log_t *log) {
    if (match->held == nullptr)
        return nullptr;
    // The field is cleared before the check-in, so a check-in that fails is not tried a second
    // time by the next menu or by destroy.
    sq_cluster_t *cluster = match->held;
    match->held = nullptr;
    return sq_cluster_view_check_in(match->view, log, cluster, 0);
}

}  // namespace

void sq_qnp4_match_check(const sq_qnp4_match_t *match) {
    TL_ASSERT(match != nullptr, "NULL match.");
    TL_ASSERT(match->magic1 == SQ_QNP4_MATCH_MAGIC1, "MAG1 match.");
    TL_ASSERT(match->magic2 == SQ_QNP4_MATCH_MAGIC2, "MAG2 match.");
}

sq_qnp4_match_t *sq_qnp4_match_create(sq_session_handle *session) {
    sq_transaction *transaction = sq_session_handle_get_transaction(session);
    auto *match = static_cast<sq_qnp4_match_t *>(mem_alloc(sizeof(sq_qnp4_match_t)));
    match->magic1 = SQ_QNP4_MATCH_MAGIC1;
    match->strathom = sq_transaction_get_strathom(transaction);
    match->view = sq_transaction_get_cluster_view(transaction);
    match->candidates = array_create_min_capacity(sizeof(uint32_t), kCandidateCapacity);
    match->last_cluster = 0;
    match->held = nullptr;
    match->magic2 = SQ_QNP4_MATCH_MAGIC2;
    return match;
}

void sq_qnp4_match_destroy(sq_qnp4_match_t *match, log_t *log) {
    sq_qnp4_match_check(match);
    if (errstack_t *error = check_in_held(match, log))
        es_destroy(error);
    array_destroy(match->candidates);
    match->magic1 = ~SQ_QNP4_MATCH_MAGIC1;
    match->magic2 = ~SQ_QNP4_MATCH_MAGIC2;
    mem_free(match);
}

errstack_t *sq_qnp4_match_chunklet(sq_qnp4_match_t *match, log_t *log, const sq_parsed_chunklet *chunklet,
                                   sq_qnp4_outcome_t *outcome) {
    sq_qnp4_match_check(match);
    *outcome = {SQ_QNP4_OUTCOME_NEEDED, 0};
    errstack_t *error = nullptr;
    // True for the first look-up after a menu has returned its cluster. Later look-ups skip this
    // while `held` is set. If the check-out fails, the matcher is not called and `held` stays
    // NULL.
    if (match->last_cluster != 0 && match->held == nullptr) {
        sq_cluster_t *cluster = nullptr;
        error = sq_cluster_view_check_out(match->view, log, match->last_cluster, 0, &cluster);
        if (error == nullptr)
            match->held = cluster;
    }
    sq_chunklet_match_result_t result{};
    if (error == nullptr) {
        // In/out: the matcher starts from the held cluster and hands back the one it
        // holds now (the match's, the same, or none).
        sq_cluster_t *cluster = match->held;
        error = sq_chunklet_matcher_match_hash(match->strathom, match->view, log, nullptr, match->candidates,
                                               sq_chunklet_hash_bytes(&chunklet->hash), chunklet->length,
                                               SQ_MATCH_SOURCES_NEGOTIATION, false, &cluster, &result);
        // Stored even when the matcher failed: it may have exchanged or released the cluster, and
        // keeping the old pointer would check in the wrong one.
        match->held = cluster;
        if (error == nullptr && result.found && cluster != nullptr) {
            match->last_cluster = sq_cluster_get_number(cluster);
            *outcome = {SQ_QNP4_OUTCOME_MATCHED, match->last_cluster};
        } else if (error == nullptr && result.unavailable) {
            *outcome = {SQ_QNP4_OUTCOME_NEEDED_SEEN, 0};
        }
    }
    if (error != nullptr)
        es_push(error, "Error storing BLOB.");
    return error;
}

errstack_t *sq_qnp4_match_menu(sq_qnp4_match_t *match, log_t *log, const std::vector<sq_parsed_chunklet> &entries,
                               size_t first, std::vector<sq_qnp4_outcome_t> *outcomes) {
    sq_qnp4_match_check(match);
    TL_ASSERT(outcomes->size() == entries.size(), "Menus replies match request.");
    errstack_t *error = nullptr;
    // With `first` 2 and five entries, 0 and 1 are left alone; if entry 3 fails, entry 4 keeps the
    // outcome it came with.
    for (size_t i = first; i < entries.size() && error == nullptr; ++i) {
        sq_qnp4_outcome_t &outcome = (*outcomes)[i];
        if (outcome.word == SQ_QNP4_OUTCOME_MATCHED)
            continue;
        if ((entries[i].flags & SQ_PARSED_CHUNKLET_PATTERN) != 0) {
            outcome = {SQ_QNP4_OUTCOME_MATCHED, 0};
            continue;
        }
        error = sq_qnp4_match_chunklet(match, log, &entries[i], &outcome);
    }
    // Runs after a failed look-up too, so no cluster stays checked out between menus. The
    // look-up's error wins over one from the check-in, which is reported only when all entries
    // succeeded.
    errstack_t *returned = check_in_held(match, log);
    if (error == nullptr)
        return returned;
    if (returned != nullptr)
        es_destroy(returned);
    return error;
}
