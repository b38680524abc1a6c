// Statistics recount: rebuilds the store's derived statistics from what it holds. The
// recount fills a fresh table from the BLOB headers and the cluster chunklet tables,
// then applies it to the live table corrected by whatever concurrent operations added
// meanwhile (target = collected + live - start copy), logging every statistic that
// was wrong. Only the recounted statistics (`sq_verify_statistics_ids`) are touched.
//
// The add functions are safe from several threads on one table (the table's adds are
// interlocked). Results: NULL or an error stack owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_header_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_settings;
struct sq_statistics_t;
struct sq_strathom;
struct tl_observe_t;

// Number of recounted statistics.
constexpr size_t SQ_VERIFY_STATISTICS_COUNT = 333;

// The recounted statistic numbers in apply order (SQ_VERIFY_STATISTICS_COUNT of them).
const int32_t *sq_verify_statistics_ids();

// Adds one BLOB instance's share (from its header) to `table`.
void sq_verify_add_blob_statistics(const sq_blob_header_t *header, log_t *log, const sq_settings *settings,
                                   sq_statistics_t *table);
// Adds one cluster's share (from its chunklet table and size) to `table`.
void sq_verify_add_cluster_statistics(sq_cluster_t *cluster, log_t *log, const sq_settings *settings,
                                      sq_statistics_t *table);
// Adds the sizes of the store's own files to SQ_STAT_DISK of `table`.
void sq_verify_disk_statistic(sq_strathom *store, log_t *log, sq_cluster_view_t *view, sq_statistics_t *table);
// Adds the share of every BLOB instance of the store, walked in tag order under the
// write lock of each tag (progress "Verifying BLOB statistics", cancellable); the
// first instance of each tag also counts in SQ_STAT_DATA_BLOBS (and, with header flag
// 16, in SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES). A store without a BLOB tree adds
// nothing.
[[nodiscard]] errstack_t *sq_verify_blob_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe,
                                                    sq_statistics_t *table);
// Adds the share of every cluster the header log knows (progress "Verifying chunklet
// statistics", cancellable through `observe`, which may be NULL).
[[nodiscard]] errstack_t *sq_verify_chunklet_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe,
                                                        sq_cluster_view_t *view, sq_statistics_t *table);
// The whole recount: a start copy of the live table, a fresh table filled with the
// disk statistic, the BLOB and the chunklet statistics, applied to the live table and
// flushed to the statistics file. Logs "Verifying statistics..." at Notice. The first
// failure ends it; nothing is applied after a failure. REQUIRES: the caller holds an
// operation that keeps the store's contents still enough (exclusive read).
[[nodiscard]] errstack_t *sq_verify_statistics(sq_strathom *store, log_t *log, tl_observe_t *observe,
                                               sq_cluster_view_t *view);
// Applies `collected` to `live`: each recounted target is collected + live - start
// (reads below 0 count as 0, a negative target is stored as 0); each target that
// differs from the live value is logged at Debug as "Statistic %s was %lld should be
// %lld. Fixed."; only when some differ are the targets stored in the live table (and
// "%llu statistics were incorrect. Fixed." logged). Returns how many differed.
uint64_t sq_verify_apply_statistics(log_t *log, const sq_statistics_t *start, sq_statistics_t *live,
                                    sq_statistics_t *collected);
