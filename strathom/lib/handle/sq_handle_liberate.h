// Liberate through a session: a local session runs the store's liberate engine on the
// session's transaction; a remote one runs the "Liberate" conversation on the
// session's client connection (trans/sq_trans_liberate.h).
//
// The local engine is the store's liberate run (maintenance/sq_liberate.h), reached
// through a table that `sq_handle_liberate_set_engine` may replace (tests do). A handle is used by one thread at a time. Returned
// error stacks are the caller's. Misuse is an assertion of module "sq_handle_liberate".
#pragma once

#include <cstdint>

#include "trans/sq_trans_liberate.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_session_handle;
struct sq_statistics_t;
struct sq_transaction;

constexpr uint32_t SQ_HANDLE_LIBERATE_MAGIC1 = 0xFF930A7A;
constexpr uint32_t SQ_HANDLE_LIBERATE_MAGIC2 = 0x6C4D7D84;
constexpr uint32_t SQ_HANDLE_LIBERATE_DEAD = 0x006CF585;

// The store's liberate run, as the maintenance layer offers it. `object` is what
// `create` made; every function is required.
struct sq_handle_liberate_engine_t {
    void *(*create)();
    errstack_t *(*start)(void *object, sq_transaction *transaction, log_t *log,
                                       sq_statistics_t *statistics, const array_t *clusters, bool skip_compaction);
    void (*get_progress)(void *object, sq_liberate_status_t *status);
    void (*cancel)(void *object);
    errstack_t *(*finish)(void *object);
    void (*destroy)(void *object);
};

struct sq_handle_liberate {
    uint32_t magic;
    sq_session_handle *session;  // not owned
    void *liberate;              // local: the engine's run object, owned; else NULL
    bool finished;               // set by finish, cleared by start
    sq_liberate_status_t last;   // remote: the status received last
    uint32_t magic2;
};

// Installs another local liberate engine for the whole process; NULL puts the store's back.
void sq_handle_liberate_set_engine(const sq_handle_liberate_engine_t *engine);

// A new handle on `session` (the caller's; `sq_handle_liberate_destroy`).
sq_handle_liberate *sq_handle_liberate_create(sq_session_handle *session);
// Local: code 7 "Liberate is only supported when reference counts are disabled." when
// the store's ReferenceCounting_ is 1; else the engine's start. Remote: the start exchange.
[[nodiscard]] errstack_t *sq_handle_liberate_start(sq_handle_liberate *handle, log_t *log, const array_t *clusters,
                                                   bool skip_compaction);
// Local: the engine's status. Remote: unless finished, the status command refreshes
// the last status; the last status is copied out in any case.
[[nodiscard]] errstack_t *sq_handle_liberate_get_progress(sq_handle_liberate *handle, sq_liberate_status_t *status);
[[nodiscard]] errstack_t *sq_handle_liberate_cancel(sq_handle_liberate *handle);
// Local: the run's result (the engine's "Liberate cancelled by user." after a cancel).
// Remote: the wait command, which keeps the final status. Sets finished either way.
[[nodiscard]] errstack_t *sq_handle_liberate_finish(sq_handle_liberate *handle);
void sq_handle_liberate_destroy(sq_handle_liberate *handle);
// Asserts "Liberate handle NULL check.", "Liberate handle mag1 check.", "Liberate
// handle mag2 check.".
void sq_handle_liberate_check(const sq_handle_liberate *handle);
