// BLOB checks of the verify actions "BLOB Data" and "BLOB Data (fast)": every
// reference of a BLOB's chunklet list must lead to a cluster that holds the chunklet
// and does not flag it corrupt. References are checked in sorted batches (bounded by
// VerifyBufferSize_), each cluster checked out once per batch and in the order of its
// header-log slot; the fast check looks only into clusters the cluster table flags
// corrupt. A check that completes leaves the BLOB's "Possibly Corrupt" flag equal to
// its outcome. A tag is sound when at least one of its stored instances is.
//
// Everything runs on the caller's thread inside the caller's operation, holding at
// most one cluster at a time. Results: NULL or an error stack owned by the caller;
// damage found is code 6 (carrying only site markers), a tag without instances code 5,
// cancellation 10017. Misuse is an assertion of module "sq_verify_blobs".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_iterator_t;
struct sq_blob_t;
struct sq_cluster_view_t;
struct sq_statistics_t;
struct sq_strathom;
struct tl_observe_t;

// Verifies every tag the iterator yields (all its instances, with `lock`, without
// chunklet data), in order; a tag met again right after itself is not verified twice.
// Corrupt (6) and vanished (5) tags do not stop the walk: `*status` becomes 1 when a
// tag was corrupt, else 0. Any other error ends it. Unless `fast`, an analysis store
// (PoolType_ 1) is code 7 "Verify is unsupported on an analysis Strathom.". Progress
// "Verifying BLOBs' chunklet lists" over the iterator's total, cancellable. With
// `statistics` (may be NULL) each instance adds its share. `observe` may be NULL.
[[nodiscard]] errstack_t *sq_verify_blob_lists(log_t *log, sq_cluster_view_t *view, sq_blob_iterator_t *iterator,
                                               uint32_t lock, sq_statistics_t *statistics, tl_observe_t *observe,
                                               uint32_t *status, bool fast);

// Verifies every stored instance of `tag` (the store's tag width of bytes), each
// opened with `lock` (SQ_BLOB_LOCK_WRITE or SQ_BLOB_LOCK_DELETE, else "Bad lock
// type."). Code 5 "BLOB %s is not in the strathom." without instances. The tag is
// sound (NULL) when one instance is; with every instance corrupt the code-6 result is
// logged at Warning as "BLOB %s is corrupt." and returned. When some of several
// instances were corrupt, "BLOB %s has %llu corrupt instances out of %llu total." is
// logged at Debug. With `statistics` each instance counts in SQ_STAT_DATA_BLOBS (and
// with header flag 16 in SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES) and adds its share.
[[nodiscard]] errstack_t *sq_verify_blob_instances(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                   const uint8_t *tag, uint32_t lock, sq_statistics_t *statistics,
                                                   bool fast, bool chunklet_data);

// Verifies one BLOB, which the caller holds with a Write or Delete lock. `fast` looks
// only into clusters the cluster table flags corrupt; `chunklet_data` also verifies
// each cluster's chunklets with decompression (both at once assert
// "verify_chunklets and fast_blob_verify cannot both be set."). Code 6 when a
// reference is broken; the header flag "Possibly Corrupt" is then set, and cleared
// after a clean check (a failed header write outranks the finding). `statistics` may
// be NULL.
[[nodiscard]] errstack_t *sq_verify_blob_chunklets(log_t *log, sq_cluster_view_t *view, sq_statistics_t *statistics,
                                                   sq_blob_t *blob, bool fast, bool chunklet_data);
