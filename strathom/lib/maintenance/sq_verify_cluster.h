// Single-cluster verify: a "Verify Cluster" entry (work type 0) of the store's work
// queue checks one cluster's chunklets, with decompression and hash check (action
// "Cluster") or without ("Cluster (fast)"), rebuilding a damaged header from the body
// and writing it back. The caller either waits for the entry, bound to its own
// transaction and log, or leaves it to run in the background in a transaction of its
// own.
//
// Thread safety: an entry serialises its runs on its own mutex ("Verify cluster
// mutex"): a second worker that picks it while it runs gets WouldBlock. Misuse is an
// assertion of module "sq_verify_cluster".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_strathom;
struct sq_transaction;
struct tl_mutex_t;

constexpr uint32_t SQ_VERIFY_CLUSTER_MAGIC1 = 0x618807AF;
constexpr uint32_t SQ_VERIFY_CLUSTER_MAGIC2 = 0x172B8DE9;
constexpr uint32_t SQ_VERIFY_CLUSTER_DEAD1 = 0x9E77F850;
constexpr uint32_t SQ_VERIFY_CLUSTER_DEAD2 = 0xE8D47216;

// Verify actions of one cluster.
enum : int32_t {
    SQ_VERIFY_ACTION_CLUSTER = 0x1000,       // "Cluster": with decompression
    SQ_VERIFY_ACTION_CLUSTER_FAST = 0x2000,  // "Cluster (fast)"
};

// Verify status (out-parameter of `sq_verify_cluster`).
enum : int {
    SQ_VERIFY_STATUS_OK = 0,
    SQ_VERIFY_STATUS_CORRUPT = 1,
    SQ_VERIFY_STATUS_ERROR = 2,
    SQ_VERIFY_STATUS_QUEUED = 3,  // queued without waiting
};

// "verify cluster": the work entry's object. Exactly one of `strathom` (a background
// entry: it runs in a transaction of its own with the queue's log) and `transaction`
// (the waiting caller's, with the caller's log) is set.
struct sq_verify_cluster_t {
    uint32_t magic1;
    uint32_t cluster;
    tl_mutex_t *mutex;  // held while the entry runs
    uint8_t done;
    sq_strathom *strathom;        // borrowed
    sq_transaction *transaction;  // borrowed
    log_t *log;                   // the caller's, with the transaction
    int32_t action;
    errstack_t *error;  // the entry's failure, owned
    array_t *waiters;   // errstack_t ** slots of waiting callers; NULL without
    uint32_t magic2;
};

// Whether `action` is exactly "Cluster" or "Cluster (fast)".
bool sq_verify_cluster_action_valid(int32_t action);
// "Cluster", "Cluster (fast)"; NULL for anything else.
const char *sq_verify_cluster_action_name(int32_t action);

// Verifies cluster `cluster` of the transaction's store through a work-queue entry
// (priority High, not blocking the store's close), described "Verify Cluster %u".
// With `wait` the entry runs in `transaction` and the call returns its failure; without
// it the call returns at once with status 3 and a later failure is only logged. Errors:
// 7 "Verify is unsupported on an analysis Strathom.", 8 "The cluster is not in the
// strathom.", 6 "BLOB or chunklet data is missing or corrupt." (the cluster stays
// corrupt after its repair), 10009 (no mutex), 10017 when the queue no longer accepts
// entries; each with "Error verifying cluster %u." on top and status 2. An invalid
// action asserts "Invalid or unsupported actions %u.". REQUIRES: with `wait`, the
// transaction is not in an operation.
[[nodiscard]] errstack_t *sq_verify_cluster(sq_transaction *transaction, log_t *log, int32_t action,
                                            uint32_t cluster, bool wait, int *status);

// A new entry object (freed by `sq_verify_cluster_entry_destroy`); `waiter` (may be
// NULL) becomes its first waiter slot. Asserts "Invalid strathom and transaction
// combination." unless exactly one of the two is given, "Invalid verify action %u.".
[[nodiscard]] errstack_t *sq_verify_cluster_entry_create(sq_strathom *strathom, sq_transaction *transaction,
                                                         log_t *log, int32_t action, uint32_t cluster,
                                                         errstack_t **waiter, sq_verify_cluster_t **out);

// Work type 0 callbacks (see sq_work_queue.h).
uint32_t sq_verify_cluster_entry_run(void *object, log_t *log);
errstack_t *sq_verify_cluster_entry_progress(void *object, uint64_t *done, uint64_t *remaining);
// 0 for the same cluster and action; otherwise ordered by cluster, then action.
int sq_verify_cluster_entry_compare(void *queued, void *added);
// The added entry's waiters join the queued one's.
void sq_verify_cluster_entry_merge(void *queued, void *added);
void sq_verify_cluster_entry_destroy(void *object, log_t *log);

// Asserts "Cluster verify is NULL.", "Cluster verify MAG1.", "Cluster verify MAG2.".
void sq_verify_cluster_check(const sq_verify_cluster_t *entry);
