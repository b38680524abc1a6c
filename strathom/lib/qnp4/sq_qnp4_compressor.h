// Compression of the chunklets a QNP4 store sends, spread over a few worker threads
// while the caller's thread sends what is ready. A run takes the chunklets of one
// chunklet request and hands them to `emit` on the caller's thread, each compressed
// (or marked incompressible) exactly as one thread would have made it, in the order
// given: the bytes on the wire do not depend on the number of workers.
//
// At most a window of chunklets beyond the last one emitted is compressed ahead, each
// into its own slot, so memory stays bounded whatever the request's size. The caller
// compresses too while the next chunklet to emit is not ready; with no workers a run
// is the plain loop. After a chunklet that did not shrink the caller compresses alone
// (sleeping workers are not woken, also in later runs) until one shrinks again.
//
// One thread runs a compressor at a time; workers touch only the chunklets of a run
// in progress and sleep between runs. Error stacks returned are the caller's. Broken
// preconditions are assertions of module "sq_qnp4_compressor".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct sq_parsed_chunklet;
struct sq_qnp4_compressor_t;

constexpr uint32_t SQ_QNP4_COMPRESSOR_MAGIC1 = 0x3C71A0D5;
constexpr uint32_t SQ_QNP4_COMPRESSOR_MAGIC2 = 0x94E2B06F;

// Chunklets compressed ahead of the one to emit, per compressing thread.
constexpr uint32_t SQ_QNP4_COMPRESSOR_AHEAD = 4;
// Workers a store stream asks for (fewer on a machine with fewer cores).
constexpr uint32_t SQ_QNP4_COMPRESSOR_WORKERS = 2;

// Compresses one chunklet in place with the thread's own buffers, as
// `sq_parsed_chunklet_compress` does (which is what the store stream passes).
typedef errstack_t *(*sq_qnp4_compress_fn)(sq_parsed_chunklet *chunklet, uint32_t algorithm,
                                           uint32_t header_version, void *working, uwide working_size,
                                           void *compressed, uwide compressed_size);
// Takes chunklet `index` of the run, compressed; its data stays valid until the call
// returns. An error ends the run and becomes its result.
typedef errstack_t *(*sq_qnp4_emit_fn)(void *context, uint64_t index, const sq_parsed_chunklet *chunklet);

// Makes a compressor with `workers` threads "qnp4_compress" for `algorithm` and
// compress header `header_version`; `working_size` and `compressed_size` are the
// buffer sizes `compress` needs for the longest chunklet. A failure to start a thread
// stops those started and returns 10009 "Error launching thread." (`*out` NULL).
[[nodiscard]] errstack_t *sq_qnp4_compressor_create(uint32_t workers, sq_qnp4_compress_fn compress,
                                                    uint32_t algorithm, uint32_t header_version, uwide working_size,
                                                    uwide compressed_size, log_t *log, sq_qnp4_compressor_t **out);
// Compresses `chunklets[0..count)` (borrowed for the call; entries without data or
// already compressed pass unchanged) and emits each in order. The first failure, of
// a compression or of `emit`, ends the run after the entries before it were
// emitted: nothing after it is emitted, every worker has left the run when the
// failure is returned, and the compressor can run again.
[[nodiscard]] errstack_t *sq_qnp4_compressor_run(sq_qnp4_compressor_t *compressor,
                                                 const sq_parsed_chunklet *chunklets, uint64_t count,
                                                 sq_qnp4_emit_fn emit, void *context);
// Chunklets the workers compressed so far, all runs together.
uint64_t sq_qnp4_compressor_by_workers(sq_qnp4_compressor_t *compressor);
// Number of worker threads (not counting the caller's).
uint32_t sq_qnp4_compressor_workers(const sq_qnp4_compressor_t *compressor);
// Stops and joins the workers and frees everything. REQUIRES no run in progress.
void sq_qnp4_compressor_destroy(sq_qnp4_compressor_t *compressor);
// Workers for a store stream on this machine: SQ_QNP4_COMPRESSOR_WORKERS, at most one
// less than the processors available.
uint32_t sq_qnp4_compressor_default_workers();
