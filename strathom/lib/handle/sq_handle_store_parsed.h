// Store-parsed handle: the handle layer's way to the engine's parsed store, through
// which the local store stream, the QNP4 menu server, the tag calculator and local
// replication store chunklets that are already cut and hashed. Local sessions only:
// every member checks the handle and passes the call, with the same arguments and
// result, to the parsed store operation of the same meaning (blob/sq_store_parsed.h);
// a remote session asserts "Remote handle is not supported.", another type word
// "Invalid handle type." (the result is then NULL, false or 0).
//
// Calling order is the parsed store's: open; chunklets, matches, flushes, queries;
// finish or cancel (or an error); close. One thread at a time. Returned error stacks
// are the caller's. Misuse is an assertion of module "sq_handle_store_parsed".
#pragma once

#include <cstdint>

#include "blob/sq_store_parsed.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_chunklet_t;
struct sq_blob_t;
struct sq_parsed_chunklet;
struct sq_session_handle;

constexpr uint32_t SQ_HANDLE_STORE_PARSED_MAGIC1 = 0xD57478D0;
constexpr uint32_t SQ_HANDLE_STORE_PARSED_MAGIC2 = 0xC3019CC1;
constexpr uint32_t SQ_HANDLE_STORE_PARSED_DEAD1 = 0x2A8B872F;
constexpr uint32_t SQ_HANDLE_STORE_PARSED_DEAD2 = 0x3CFE633E;

// "store parsed handle" in the object-type registry. Fields belong to this module.
struct sq_handle_store_parsed {
    uint32_t magic;
    sq_session_handle *session;  // not owned
    sq_parsed_store_t *store;    // owned
    uint32_t magic2;
};

// Opens a parsed store on the local session's transaction (`sq_store_parsed_start`:
// begins a store operation, counts it, creates the store) into `*out`; its error is
// returned and nothing is made.
[[nodiscard]] errstack_t *sq_handle_store_parsed_open(sq_session_handle *session, const sq_store_options_t *options,
                                                      log_t *log, sq_handle_store_parsed **out);
// Destroys the parsed store (asserting "Finish or cancel not called." when neither
// ran nor failed) and frees the handle with its dead magics. NULL (kept for callers
// that expect an error).
[[nodiscard]] errstack_t *sq_handle_store_parsed_close(sq_handle_store_parsed *handle, log_t *log);
// Asserts "Store parsed handle Is NULL.", "Store parsed handle mag1.", "Store parsed
// handle mag2.", "Store parsed handle is NULL." (no parsed store) in this order.
void sq_handle_store_parsed_check(const sq_handle_store_parsed *handle);

[[nodiscard]] errstack_t *sq_handle_store_parsed_cancel(sq_handle_store_parsed *handle, log_t *log);
// Hash-only look-up that stores nothing: `*found`, and the holding cluster in
// `*cluster` (may be NULL).
[[nodiscard]] errstack_t *sq_handle_store_parsed_match(sq_handle_store_parsed *handle, log_t *log,
                                                       const sq_parsed_chunklet *chunklet, bool *found,
                                                       uint32_t *cluster);
// One chunklet with its data.
[[nodiscard]] errstack_t *sq_handle_store_parsed_data(sq_handle_store_parsed *handle, log_t *log,
                                                      sq_parsed_chunklet *chunklet);
// Each parsed chunklet of `chunklets` in order.
[[nodiscard]] errstack_t *sq_handle_store_parsed_data_array(sq_handle_store_parsed *handle, log_t *log,
                                                            array_t *chunklets);
// One chunklet by hash alone: `*stored` false when the store holds no copy (or the
// budget refused the look-up) and the data must follow.
[[nodiscard]] errstack_t *sq_handle_store_parsed_hash(sq_handle_store_parsed *handle, log_t *log,
                                                      sq_parsed_chunklet *chunklet, bool *stored);
// References the chunklet in cluster `cluster` (copying another BLOB's record): code
// 6 for a missing entry unless `allow_missing` (then recorded and the BLOB flagged
// "Possibly Corrupt"); `*corrupt` when the entry is flagged corrupt.
[[nodiscard]] errstack_t *sq_handle_store_parsed_from_cluster(sq_handle_store_parsed *handle, log_t *log,
                                                              sq_parsed_chunklet *chunklet, uint32_t cluster,
                                                              bool allow_missing, bool *corrupt);
void sq_handle_store_parsed_set_offset(sq_handle_store_parsed *handle, uint64_t offset);
uint64_t sq_handle_store_parsed_get_offset(const sq_handle_store_parsed *handle);
[[nodiscard]] errstack_t *sq_handle_store_parsed_flush(sq_handle_store_parsed *handle, log_t *log);
// The BLOB's first hole at or after `offset`; false when none.
bool sq_handle_store_parsed_find_hole(sq_handle_store_parsed *handle, uint64_t offset, uint64_t *start,
                                      uint64_t *length);
uint32_t sq_handle_store_parsed_get_blob_flags(sq_handle_store_parsed *handle);
// Highest offset written so far.
uint64_t sq_handle_store_parsed_get_length(const sq_handle_store_parsed *handle);
uint64_t sq_handle_store_parsed_get_chunklet_count(sq_handle_store_parsed *handle);
// The BLOB being built (the parsed store's); NULL after finish or cancel.
sq_blob_t *sq_handle_store_parsed_get_blob(sq_handle_store_parsed *handle);
void sq_handle_store_parsed_set_blob_flag(sq_handle_store_parsed *handle, log_t *log, uint32_t flag, bool value);
// The `index`-th (from 0) stored chunklet covering stream `position` into `record`:
// `*found` whether there is one, `*more` whether another may follow there. Positions
// at or past the length find nothing.
[[nodiscard]] errstack_t *sq_handle_store_parsed_get_chunklets_at(sq_handle_store_parsed *handle, log_t *log,
                                                                  uint64_t position, uint64_t index, bool *found,
                                                                  bool *more, sq_blob_chunklet_t *record);
// For a BLOB that supports non-linear data: the `n`-th record (from 1) starting at
// `offset` into `record`, `*more` when another may follow there (the parsed store's
// rules: offsets ascending, n from 1 up at each).
[[nodiscard]] errstack_t *sq_handle_store_parsed_chunklet_at_offset(sq_handle_store_parsed *handle, log_t *log,
                                                                    uint64_t offset, uint64_t n, bool *found,
                                                                    bool *more, sq_blob_chunklet_t *record);
void sq_handle_store_parsed_get_operation_statistics(const sq_handle_store_parsed *handle,
                                                     sq_operation_statistics_t *record);
void sq_handle_store_parsed_get_summary(sq_handle_store_parsed *handle, sq_store_parsed_summary_t *summary);
// Writes the modified clusters, then the BLOB under `tag` (the store's tag width).
[[nodiscard]] errstack_t *sq_handle_store_parsed_finish(sq_handle_store_parsed *handle, log_t *log,
                                                        const void *tag);
// Stored, cancelled or failed.
bool sq_handle_store_parsed_has_ended(const sq_handle_store_parsed *handle);
sq_session_handle *sq_handle_store_parsed_get_session(const sq_handle_store_parsed *handle);
