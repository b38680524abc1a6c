// Integrity: the check plan that crash recovery gives the cluster cache. At open it
// records an unclean shutdown and decides, from the master journal, whether clusters
// are checked when they are loaded: all of them (the journals cannot tell what was
// written), only those the journals held open, or none. A tag kept in the states marks
// the clusters checked in this round, so each is checked once. The check-point at the
// end of the recovery verify clears the journals and the unclean-shutdown state.
//
// Thread safety: the cluster list is guarded by the shared "integrity mutex" (held
// shared while searching, exclusive while dropping); the tag and flags change only at
// creation, in drop clusters and at the check-point. Misuse is an assertion of module
// "sq_integrity".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct mutex_shared_t;
struct sq_cluster_t;
struct sq_master_journal_t;
struct sq_states;
struct sq_statistics_t;

constexpr uint32_t SQ_INTEGRITY_MAGIC1 = 0xDE4FAD32;
constexpr uint32_t SQ_INTEGRITY_MAGIC2 = 0xE1D8B320;
constexpr uint32_t SQ_INTEGRITY_DEAD1 = 0x21B052CD;
constexpr uint32_t SQ_INTEGRITY_DEAD2 = 0x1E274CDF;

// "integrity".
struct sq_integrity_t {
    uint32_t magic1;
    mutex_shared_t *lock;  // "integrity mutex": guards `clusters`
    sq_states *states;
    sq_master_journal_t *master;
    uint8_t checking;   // clusters are checked when loaded
    uint8_t check_all;  // every cluster is checked (no cluster list)
    uint32_t tag;       // the current round; a cluster carrying another has not been checked
    array_t *clusters;  // uint32_t ascending: the only clusters to check unless check all
    uint32_t magic2;
};

// The cluster cache's check of one loaded cluster; NULL when it passed.
typedef errstack_t *(*sq_integrity_check_t)(void *context, uint32_t cluster);

// Records the shutdown (`unclean`: the store was not closed cleanly: statistic 66 +1,
// SQ_STATES_UNCLEAN_SHUTDOWN := 1), reads the tag and builds the plan; when clusters
// are to be checked the tag is advanced in the states. The master journal, states and
// statistics are borrowed. Fails only when the lock cannot be made (code 10009).
[[nodiscard]] errstack_t *sq_integrity_create(sq_master_journal_t *master, log_t *log, sq_statistics_t *statistics,
                                              sq_states *states, bool unclean, sq_integrity_t **integrity);
void sq_integrity_destroy(sq_integrity_t *integrity);

bool sq_integrity_is_checking(sq_integrity_t *integrity);
bool sq_integrity_is_checking_all(sq_integrity_t *integrity);
uint32_t sq_integrity_get_tag(sq_integrity_t *integrity);
// Whether cluster `cluster`, whose header carries `stored_tag`, must be checked now.
bool sq_integrity_needs_check(sq_integrity_t *integrity, uint32_t cluster, uint32_t stored_tag);
// The same for a loaded cluster; mark stores the current tag in it after its check.
bool sq_integrity_cluster_needs_check(sq_integrity_t *integrity, const sq_cluster_t *cluster);
void sq_integrity_mark_cluster(sq_integrity_t *integrity, sq_cluster_t *cluster);
// The cluster cache's seam: when the cluster needs a check, runs `check` on it and, when
// that passes, stores the current tag in `*stored_tag`. Returns the check's error.
[[nodiscard]] errstack_t *sq_integrity_check_loaded(sq_integrity_t *integrity, uint32_t cluster,
                                                    uint32_t *stored_tag, sq_integrity_check_t check, void *context);
// Frees the cluster list and clears check all; checking stays as it was.
void sq_integrity_drop_clusters(sq_integrity_t *integrity);
// After the recovery verify: the master journal's recovery done, then the unclean state,
// the list and both flags are cleared. On failure nothing else changes.
[[nodiscard]] errstack_t *sq_integrity_checkpoint(sq_integrity_t *integrity, log_t *log);

// Asserts "sq_integrity_check: Integrity is NULL.", "... MAG1.", "... MAG2.", "Can not
// check all clusters without enabling checking.", "Cluster array must be NULL if
// checking all clusters.".
void sq_integrity_check(const sq_integrity_t *integrity);
