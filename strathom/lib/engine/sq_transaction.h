// Local transaction: what one session needs to work on an open store: the store, a
// cluster view (the clusters this session checks out of the store's cluster cache and
// stores chunklets into), a session journal (which clusters and BLOBs it has open), an
// optional observe object for progress and cancellation, and the access lock of the
// operation in progress. Operations alternate between "no lock" and "in operation"; a
// commit writes back what the session modified through its view, makes it durable and
// retires its journal entries.
//
// A transaction belongs to one session and is used by one thread at a time; it has no
// lock of its own. Results: NULL or an error stack owned by the caller. Misuse is an
// assertion of module "sq_transaction".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_access_lock;
struct sq_cluster_view_t;
class sq_cluster_view_journal_clusters_t;
struct sq_session_journal;
struct sq_strathom;
struct tl_observe_t;

constexpr uint32_t SQ_TRANSACTION_MAGIC1 = 0xB8D0C1F5;
constexpr uint32_t SQ_TRANSACTION_MAGIC2 = 0x99A7F5B0;
constexpr uint32_t SQ_TRANSACTION_DEAD1 = 0x472F3E0A;
constexpr uint32_t SQ_TRANSACTION_DEAD2 = 0x66580A4F;

// "transaction" in the object-type registry. Fields belong to this module.
struct sq_transaction {
    uint32_t magic1;
    sq_strathom *store;                   // borrowed
    sq_session_journal *journal;                   // owned; NULL: the session only reads (full volume)
    sq_cluster_view_journal_clusters_t *clusters;  // owned: the journal's way into the cluster cache
    sq_cluster_view_t *view;                       // owned
    tl_observe_t *observe;                         // borrowed; NULL by default
    sq_access_lock *lock;                          // owned while in operation
    bool read_only;                                // until an operation locks in a mode other than shared read
    uint32_t magic2;
};

// A new transaction on the open store in `*out`. On a volume too full for its session
// journal the transaction starts without one and only reads: an operation of a write
// access mode fails with 10014 (out of disk space). Failure: "Error starting new transaction."
// on top; nothing is left.
[[nodiscard]] errstack_t *sq_transaction_start(sq_strathom *store, log_t *log, sq_transaction **out);
// Ends an operation still in progress (logged at Assert level "Transaction destroyed
// while still in operation."), commits, gives back the clusters the view still holds,
// frees the view and the journal, and frees the transaction in every case. Failure:
// "Error finishing transaction." on top.
[[nodiscard]] errstack_t *sq_transaction_finish(sq_transaction *transaction, log_t *log);
// Takes an access lock (SQ_ACCESS_* mode, kind and how). Code 10010 "Already in
// operation." while one is held; 10017 when termination is pending; the access
// control's error otherwise.
[[nodiscard]] errstack_t *sq_transaction_begin_operation(sq_transaction *transaction, log_t *log, uint32_t mode,
                                                         uint32_t kind, uint32_t how);
// Releases the lock; asserts "Not in operation." without one.
void sq_transaction_end_operation(sq_transaction *transaction);
bool sq_transaction_in_operation(const sq_transaction *transaction);
// Returns once every access lock granted on the store before the call is released.
[[nodiscard]] errstack_t *sq_transaction_wait_for_earlier_operations(sq_transaction *transaction, log_t *log);
// Unless read only: writes back the clusters modified through the view and waits until
// they are durable (their error is the result; else the session journal's flush is),
// then makes the cluster table durable (with the BLOB tree when
// ReplicateDeferBlobTreeFlush is 1). Always saves states and statistics. The first
// error.
[[nodiscard]] errstack_t *sq_transaction_commit(sq_transaction *transaction, log_t *log);

sq_strathom *sq_transaction_get_strathom(const sq_transaction *transaction);
sq_cluster_view_t *sq_transaction_get_cluster_view(const sq_transaction *transaction);
sq_session_journal *sq_transaction_get_session_journal(const sq_transaction *transaction);
tl_observe_t *sq_transaction_get_observe(const sq_transaction *transaction);
void sq_transaction_set_observe(sq_transaction *transaction, tl_observe_t *observe);
bool sq_transaction_is_read_only(const sq_transaction *transaction);
// Asserts "NULL.", "Mag1.", "Mag2.".
void sq_transaction_check(const sq_transaction *transaction);
