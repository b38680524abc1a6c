// The store's own life: creating a store directory, opening it with recovery, the
// quiet flush of its structures, and closing it. The exported interface keeps
// refusing local stores (`sq_strathom_open` answers code 7 and touches nothing); the
// real sequence is this internal entry, used by the engine's tests and the reference
// server program.
//
// Create (`sq_strathom_create_store`):
//   1. Verify the settings and the root's syntax. Nothing is written when they fail.
//   2. Make the root when missing; refuse one that holds anything (code 2).
//   3. Make the layout: "blobs/", "clusters/", "index/", "admin/", "quarantine/",
//      "backup/admin/", "journal/"; then the component files: cluster table, body
//      tree, header log and its index below "clusters/", the index files below
//      "index/"; then the states file (and its backup) and the statistics file.
//   4. Write "admin/settings.dat" last, through a file beside it, synced and renamed,
//      and sync "admin/" and the root. A failure before this leaves a directory
//      without a settings file: an interrupted create, which open refuses (code 6);
//      the caller removes it and creates again.
// Open (`sq_strathom_open_store`):
//   1. Check the directory (codes 4, 10003, 10007). A store of this process already
//      open at the root is refused (10002).
//   2. Take "admin/file_lock.txt" as a PID file. Held by a live process (this one
//      included): refused with 10002 naming it. Present but not held: the previous
//      run stopped without closing: an unclean stop.
//   3. Read the settings (missing: code 6, "The Strathom at \"%s\" was not completely
//      created."), the statistics and the states.
//   4. Derive hash width, signature type, compression function, chunk parser and
//      pattern matcher; make access control, quarantine and work queue; scan the
//      master journal and make the integrity tracker with the unclean flag.
//   5. Open the index and the store clusters (header log recovery; table, allocator,
//      creator, queue and the cluster cache over them, which checks clusters the
//      integrity tracker still doubts when it loads them); when the integrity tracker
//      says so, verify the clusters the journals list as open (or all) and repair
//      their headers from the bodies, then clear the journals.
//   6. Apply the run-time settings, note the opened time, register the store.
//   A failure closes what was opened without saving (states and statistics files
//   stay as they were) and releases and deletes the lock file; an unclean mark found
//   at step 2 is therefore found again by the next open, since nothing saved it away.
// Close (`sq_strathom_close`): see below; with the save flag everything is durable
// and the states and statistics files are written before the lock file goes.
//
// Concurrency: one thread opens or closes a store; other threads may use an open
// store through its components. Results: NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_settings;
struct sq_strathom;

// The answer to opening a local store through the exported interface: code 7
// "Strathom feature is not supported."; nothing is touched.
[[nodiscard]] errstack_t *sq_strathom_open(sq_strathom *strathom, log_t *log);

// Creates a store at `root` (a directory text ending with '/') with `settings` (NULL:
// the defaults). See the sequence above.
[[nodiscard]] errstack_t *sq_strathom_create_store(const char *root, const sq_settings *settings, log_t *log);
// Opens the store at `root` into `*out` (the caller closes it with
// `sq_strathom_close` and frees it with `sq_strathom_free`). `*unclean` (may be NULL)
// tells whether the previous run stopped without closing. REQUIRES: the engine library
// is initialised.
[[nodiscard]] errstack_t *sq_strathom_open_store(const char *root, log_t *log, sq_strathom **out, bool *unclean);

// Flushes the structures of `types` (SQ_FLUSH_* bits) without logging each.
[[nodiscard]] errstack_t *sq_strathom_flush(sq_strathom *strathom, uint32_t types, log_t *log);

// Stops and frees every component in a fixed order (background thread, scrub, work
// queue terminated, retrieve queue, BLOB tree, chunk parser, cluster cache, integrity,
// extractor, master journal, index, quarantine), removes the store from the registry,
// then with `save` writes the states and statistics files, then releases and deletes
// the lock file, frees the rest and resets the opened time. Every step runs; the first
// error is returned with "Error closing the Strathom.".
[[nodiscard]] errstack_t *sq_strathom_close(sq_strathom *strathom, bool save, log_t *log);
