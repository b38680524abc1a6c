// Index load: brings every cycle of an open chunklet index into its cache mode at once
// on "index_load" worker threads that take cycle numbers one at a time from a shared
// counter, lock each cycle, load it and unlock it. The number of threads is the
// key/value parameter "chunklet_index.load_threads" (default 4 x IndexFileCount).
//
// Runs on the caller's thread, which starts, joins and reports. Results are NULL or a
// new error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct o_stream_t;
struct sq_index_t;
struct sq_settings;
struct tl_observe_t;

// Loads every cycle unless the index is loaded; sets its loaded flag on success. The
// first failing worker (in creation order) decides the error; a termination request
// ends the load with code 50013. `observe` may be NULL.
[[nodiscard]] errstack_t *sq_index_load_cycles(sq_index_t *index, log_t *log, tl_observe_t *observe,
                                               const sq_settings *settings);
// The thread count the load uses now (logs a Warning for an invalid parameter).
uint32_t sq_index_load_thread_count(log_t *log, const sq_settings *settings);
// Prints the "chunklet_index" key/value section's documentation.
void sq_index_load_print_documentation(o_stream_t *stream);
