// Metrics: a process-wide registry of timing metrics. Each named metric accumulates
// the count, sum, minimum and maximum of the durations (nanoseconds) recorded under
// its name; the dump prints the whole table, optionally resetting it.
//
// The registry is a concurrent hash map with per-bucket locks: record and register run
// on any thread without a lock of their own, and an update of one metric is atomic.
// The dump holds the whole-table lock only while copying. Initialise and finalise run
// during start-up and shutdown, on one thread.
//
// Misuse is an assertion of module "tl_metrics". Every operation except initialise and
// the clock asserts "Must have already initialised metrics." without a registry.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct o_stream_t;

namespace tl::metrics {

constexpr uint32_t REGISTRY_MAGIC1 = 0x07F101DC;
constexpr uint32_t REGISTRY_MAGIC2 = 0xED0535E5;
constexpr uint32_t REGISTRY_DEAD1 = 0xF80EFE23;
constexpr uint32_t REGISTRY_DEAD2 = 0x12FACA1A;

// Entries the map is created for, so that the expected names never grow the table.
constexpr uwide INITIAL_CAPACITY = 262144;

// Name under which the dump records how long it held the table.
constexpr const char *DUMP_LOCKED_NAME = "metrics dump table locked";

struct Metric {
    uint64_t count;
    uint64_t sum;  // nanoseconds, saturating at UINT64_MAX
    uint64_t min;
    uint64_t max;
};

// A metric without samples: {0, 0, UINT64_MAX, 0}.
constexpr Metric NEW_METRIC = {0, 0, UINT64_MAX, 0};

// The registry ("metrics"); defined in tl_metrics.cpp so that the map stays private.
class Registry;

// The process-wide registry, NULL outside initialise and finalise.
Registry *registry();

}  // namespace tl::metrics

// Creates the registry (map sized for INITIAL_CAPACITY up front). Asserts "Must not
// already have initialised metrics." when it exists; a construction failure asserts
// "Unhandled exception: %s" and leaves no registry. Start-up stage 4.
void tl_metrics_initialise();
// Destroys the registry.
void tl_metrics_finalise();
// The monotonic clock in nanoseconds. Needs no registry.
uint64_t tl_metrics_now();
// Records `tl_metrics_now() - start` under `name` (a start in the future counts 0).
void tl_metrics_record_since(const char *name, uint64_t start);
// Records `nanoseconds` under `name`: count + 1, sum + value (saturating), min, max;
// a new name starts as {1, value, value, value}.
void tl_metrics_record(const char *name, uint64_t nanoseconds);
// Creates the metric {0, 0, UINT64_MAX, 0} when `name` is absent.
void tl_metrics_register(const char *name);
// Writes "Times are in nanoseconds.\n" and one line per metric with samples, sorted
// by name: "%-*s: mean: %*llu  min: %*llu  max: %*llu  sum: %*llu  count: %*llu\n".
// With `reset`, every listed metric starts again from {0, 0, UINT64_MAX, 0}. The time
// the table was held is recorded under "metrics dump table locked" afterwards.
void tl_metrics_dump(o_stream_t *stream, bool reset);

// Plain-call forms for the rest of the library.
inline void tl_metrics_c_initialise() { tl_metrics_initialise(); }
inline void tl_metrics_c_finalise() { tl_metrics_finalise(); }
inline uint64_t tl_metrics_c_now() { return tl_metrics_now(); }
inline void tl_metrics_c_record(const char *name, uint64_t start) { tl_metrics_record_since(name, start); }
inline void tl_metrics_c_register(const char *name) { tl_metrics_register(name); }
inline void tl_metrics_c_dump(o_stream_t *stream, bool reset) { tl_metrics_dump(stream, reset); }
