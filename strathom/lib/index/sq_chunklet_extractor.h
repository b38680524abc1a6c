// Chunklet extractor: a pool of "chunklet_extractor" threads that turns a cluster body
// already read from disk into the data of many chunklets in parallel (checking,
// decompressing or copying each), so that decompression does not serialise on the
// reading thread. One extractor belongs to each open store; the store's cluster cache
// hands it the extraction requests of every body stretch it reads.
//
// The pool's size is the key/value parameter "chunklet_extractor.thread_count" (0 to
// INT64_MAX; missing or unreadable: the machine's hardware thread count), applied at
// creation and at every load of the key/value file. With no workers the asking
// thread extracts by itself.
//
// An extraction request is the cluster's read request (sq_cluster.h): destination,
// capacity and row in; compressed, flags and delivered length out. The extraction
// argument is a compression set: compressed rows whose algorithm is in it (or names
// none of 1 to 10) are delivered plain, others in their stored compressed form.
//
// Concurrency: any thread may ask for data at any time, also while the pool is
// resized. Results: NULL or an error stack owned by the caller. Misuse is an assertion
// of module "sq_chunklet_extractor".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
class sq_cluster_cache_extractor_t;
struct sq_cluster_context_t;
struct sq_cluster_header_t;
struct sq_cluster_read_request_t;
struct sq_settings;
struct sq_chunklet_extractor_t;
struct o_stream_t;

constexpr uint32_t SQ_CHUNKLET_EXTRACTOR_MAGIC1 = 0x5BBCD410;
constexpr uint32_t SQ_CHUNKLET_EXTRACTOR_MAGIC2 = 0x51CB0E21;
constexpr uint32_t SQ_CHUNKLET_EXTRACTOR_DEAD1 = 0xA4432BEF;
constexpr uint32_t SQ_CHUNKLET_EXTRACTOR_DEAD2 = 0xAE34F1DE;

// A new extractor with its initial workers (NULL only when memory for it cannot be
// had). `log` and `settings` are borrowed and must outlive it.
sq_chunklet_extractor_t *sq_chunklet_extractor_create(log_t *log, sq_settings *settings);
// Stops and joins every worker and frees the extractor. NULL is allowed.
void sq_chunklet_extractor_destroy(sq_chunklet_extractor_t *extractor);
// Extracts requests first .. first + count - 1 out of `body` (the body bytes from
// `offset`, `length` long) into their destinations. `context` is the asking thread's
// cluster context (may be NULL), used when it extracts by itself. Returns the first
// failing request's error (code 6 for damaged or flagged rows); no request claimed
// after that failure is extracted.
[[nodiscard]] errstack_t *sq_chunklet_extractor_get_data(sq_chunklet_extractor_t *extractor, log_t *log,
                                                         sq_cluster_header_t *header, uint64_t extraction_argument,
                                                         sq_cluster_context_t *context, const uint8_t *body,
                                                         uint64_t offset, uint64_t length,
                                                         sq_cluster_read_request_t *requests, uint64_t first,
                                                         uint64_t count);
// Workers running now.
uint64_t sq_chunklet_extractor_get_thread_count(sq_chunklet_extractor_t *extractor);
// The extractor as the cluster cache sees it (the same object).
sq_cluster_cache_extractor_t *sq_chunklet_extractor_as_cache_extractor(sq_chunklet_extractor_t *extractor);
// Asserts "Chunklet extractor is nullptr.", "Chunklet extractor MAG1.", "Chunklet extractor MAG2.".
void sq_chunklet_extractor_check(const sq_chunklet_extractor_t *extractor);
// Prints the "chunklet_extractor" section of the key/value documentation.
void sq_chunklet_extractor_print_documentation(o_stream_t *stream);
