// Stitch master: the part of a store stream that copies segments of BLOBs already
// stored (source BLOBs) into the BLOB being stored, by reference. Stitches are
// deferred, grouped by source, so that a source is opened once for several of them;
// every source with deferred stitches is protected against deletion by a BLOB-space
// reference until its last stitch is written. Recently used sources may stay open
// in a small LRU cache (CachedBLOBStitchSources).
//
// A deferred stitch does not move the parsed store's offset: bytes after it are
// written at their own offsets and the BLOB stays non-linear until the stitches are
// written (flush, which the stream's get-tag runs).
//
// Calling order: create; stitches and flushes; flush or cancel; destroy. After an
// error only cancel and destroy are allowed ("Cannot continue after error."), after
// a cancel only destroy ("Cannot continue after cancel."). One thread at a time.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_stitch_master".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_handle_store_parsed;
struct sq_session_handle;
struct sq_tag_calculator;

constexpr uint32_t SQ_STITCH_MASTER_MAGIC1 = 0x096CA406;
constexpr uint32_t SQ_STITCH_MASTER_MAGIC2 = 0x01C0EDA4;

// "stitch master" in the object-type registry; opaque.
struct sq_stitch_master_t;

// Asserts "Stitch master is NULL", "Stitch master Mag1.", "Defer stitches object is
// NULL.", "Protected BLOBs hash table is NULL.", "Stitch master Mag2.".
void sq_stitch_master_check(const sq_stitch_master_t *master);

// A new stitch master for stores on the local `session` that defers up to
// `stitch_count` stitches over up to `source_count` sources.
[[nodiscard]] errstack_t *sq_stitch_master_create(sq_session_handle *session, uint64_t stitch_count,
                                                  uint64_t source_count, sq_stitch_master_t **out);
// Asserts "Stitches must be cancelled on error.", "All stitches must be cancelled or
// flushed." and "All cached source BLOBs must be removed."; counts the stitches and
// the stitch time of a stitched, uncancelled store in the statistics.
void sq_stitch_master_destroy(sq_stitch_master_t *master, log_t *log);

// Puts `length` bytes (0: to the source's end, written at once) of the BLOB
// `source_tag` from `source_offset` at the parsed store's offset: deferred, or
// written at once when it cannot be deferred (then every deferred stitch follows).
// `*stored`: the bytes the new BLOB gained; `*corrupt`: corrupt source data copied.
// `calculator` (may be NULL) is given every chunklet copied.
[[nodiscard]] errstack_t *sq_stitch_master_stitch(sq_stitch_master_t *master, sq_handle_store_parsed *parsed,
                                                  sq_tag_calculator *calculator, log_t *log, const void *source_tag,
                                                  bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                  uint64_t *stored, bool *corrupt);
// Writes every deferred stitch, then empties the source cache.
[[nodiscard]] errstack_t *sq_stitch_master_flush(sq_stitch_master_t *master, sq_handle_store_parsed *parsed,
                                                 sq_tag_calculator *calculator, log_t *log);
// Releases every protected source, drops every deferred stitch, closes every cached
// source; the master is cancelled.
void sq_stitch_master_cancel(sq_stitch_master_t *master);
// The highest end (destination + length) of the stitches deferred so far.
uint64_t sq_stitch_master_get_end(const sq_stitch_master_t *master);
// Chunklet reads made from sources and chunklets copied from them.
void sq_stitch_master_get_counters(const sq_stitch_master_t *master, uint64_t *reads, uint64_t *copied);
bool sq_stitch_master_is_cancelled(const sq_stitch_master_t *master);
bool sq_stitch_master_has_error(const sq_stitch_master_t *master);
// Sources still protected by deferred stitches.
uint64_t sq_stitch_master_protected_count(const sq_stitch_master_t *master);
