// QNP4 match: how a QNP4 target decides, for each entry of a received menu, whether
// its store already holds the chunklet. Entries are looked up by hash and length
// through the chunklet matcher (last cluster, index, cluster cache index and the
// budgeted deep look-up) on the cluster view of the session's transaction; the
// cluster of the last match stays checked out while one menu is matched, so that
// runs of chunklets stored together cost one check-out.
//
// One object per transaction, used by the thread serving it; no lock. Error stacks
// returned are the caller's. Misuse is an assertion of module "sq_qnp4_match".
#pragma once

#include <cstdint>
#include <vector>

#include "chunking/sq_parsed_chunklet.h"
#include "qnp4/sq_qnp4_common.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_session_handle;
struct sq_strathom;

constexpr uint32_t SQ_QNP4_MATCH_MAGIC1 = 0x347E0012;
constexpr uint32_t SQ_QNP4_MATCH_MAGIC2 = 0x147304C0;

// "QNP 4 match" in the object-type registry.
struct sq_qnp4_match_t {
    uint32_t magic1;
    sq_strathom *strathom;     // the session's
    sq_cluster_view_t *view;   // the session transaction's
    array_t *candidates;       // u32 scratch list for the cluster cache look-ups
    uint32_t last_cluster;     // 0 until the first match
    sq_cluster_t *held;        // checked out for the last match, or NULL
    uint32_t magic2;
};

// A new match object on a local session (asserts "Not a local session handle!").
sq_qnp4_match_t *sq_qnp4_match_create(sq_session_handle *session);
// Checks a held cluster back in (its error is dropped) and frees the object.
void sq_qnp4_match_destroy(sq_qnp4_match_t *match, log_t *log);
// Asserts "NULL match.", "MAG1 match.", "MAG2 match.".
void sq_qnp4_match_check(const sq_qnp4_match_t *match);

// Fills the outcome of every entry from `first` on that is not MATCHED yet: pattern
// chunklets MATCHED with cluster 0, the others by `sq_qnp4_match_chunklet`; stops at
// the first error. The held cluster is then checked in (the last cluster number
// stays for the next menu). `outcomes` has one per entry.
[[nodiscard]] errstack_t *sq_qnp4_match_menu(sq_qnp4_match_t *match, log_t *log,
                                             const std::vector<sq_parsed_chunklet> &entries, size_t first,
                                             std::vector<sq_qnp4_outcome_t> *outcomes);
// One chunklet: MATCHED with its cluster, NEEDED_SEEN when the budget stopped the
// look-up, else NEEDED (cluster 0). On an error the outcome is NEEDED and "Error
// storing BLOB." is added to the error.
[[nodiscard]] errstack_t *sq_qnp4_match_chunklet(sq_qnp4_match_t *match, log_t *log,
                                                 const sq_parsed_chunklet *chunklet, sq_qnp4_outcome_t *outcome);
