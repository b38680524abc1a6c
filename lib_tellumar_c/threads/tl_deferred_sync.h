// A sync started now and collected later: the owner of a file whose writes need to
// be durable only by some later point starts the sync as soon as the writes are done
// and goes on with its work; the process's sync thread runs it meanwhile. The owner
// collects the result at the point that needs the writes durable, waiting only when
// the sync has not finished by then.
//
// A process that wants the overlap (a server) turns on its sync thread; without it
// every sync runs at once, within `tl_deferred_sync_start`, and the process keeps no
// thread of this module. The thread runs the started syncs one after another, in the
// order they were started. A collector whose sync the thread has not taken yet runs
// it itself rather than queue behind others. In a child made by fork() the syncs
// started by the parent are run again by their collector (a sync is repeatable), and
// the child's own syncs run at once, as they do when no thread can be started.
//
// One object serves one owner, which starts and collects from one thread at a time
// (its own lock); different objects may be used from any threads at once.
#pragma once

#include <cstdint>

struct errstack_t;

// The sync itself: NULL on success, else an error stack the collector will own.
typedef errstack_t *(*tl_deferred_sync_run_t)(void *argument);

struct tl_deferred_sync_t;

// Turns the sync thread on (started at the next start of a sync) or off (queued syncs
// run, then the thread ends and is joined before this returns). Off by default. Any
// thread; syncs started meanwhile run on the thread or at once.
void tl_deferred_sync_use_thread(bool use);

tl_deferred_sync_t *tl_deferred_sync_create();
// Collects a started sync (its error is dropped) and frees the object.
void tl_deferred_sync_destroy(tl_deferred_sync_t *sync);

// Starts `run(argument)`; `argument` must stay valid until the sync is collected. A
// sync started and not yet collected is an assertion ("Sync already started.").
void tl_deferred_sync_start(tl_deferred_sync_t *sync, tl_deferred_sync_run_t run, void *argument);
// As `tl_deferred_sync_start`, but on a thread apart from the sync thread, never behind
// the syncs queued there: for a sync that waits on other threads' work as well as the
// disk, which must neither hold the others up nor wait behind them. Such threads are
// started as needed (up to 16), serve later syncs started apart, and end after two
// seconds without one or with the sync thread. The same rule decides whether it runs apart or at once (the sync
// thread turned on, not a forked child); with no thread to be had it runs at once.
void tl_deferred_sync_start_apart(tl_deferred_sync_t *sync, tl_deferred_sync_run_t run, void *argument);
// Whether a sync was started and is not collected yet.
bool tl_deferred_sync_pending(const tl_deferred_sync_t *sync);
// Waits for the started sync to end, or runs it here when the sync thread has not
// taken it, and returns its result (NULL, or an error stack the caller owns). NULL
// when none was started.
[[nodiscard]] errstack_t *tl_deferred_sync_collect(tl_deferred_sync_t *sync);

// The number of the started sync from its start on the sync thread until it is
// collected; 0 when none was started or it ran within its start. Never reused.
uint64_t tl_deferred_sync_ticket(const tl_deferred_sync_t *sync);
// Waits until the sync numbered `ticket` has run (runs it here when the sync thread
// has not taken it yet) and leaves its result to its collector; returns at once for 0
// or a sync already run or collected. Any thread, without the owner's lock: the object
// need not outlive the call, so a caller may wait for a sync its owner may collect
// meanwhile.
void tl_deferred_sync_await(uint64_t ticket);
