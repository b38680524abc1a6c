// Master filter: the object through which a BLOB parser filters one stream. Made
// from a store's filter settings; creates its per-stream filter context
// (sq_filter.h) at the first buffer. Used by one thread at a time (the parser's).
// Misuse is an assertion of module "sq_master_filter".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;

constexpr uint32_t SQ_MASTER_FILTER_MAGIC1 = 0xDE0AF6F7;
constexpr uint32_t SQ_MASTER_FILTER_MAGIC2 = 0x93B40F4D;
constexpr uint32_t SQ_MASTER_FILTER_DEAD1 = 0x21F50908;
constexpr uint32_t SQ_MASTER_FILTER_DEAD2 = 0x6C4BF0B2;

// "master filter" in the object-type registry.
struct sq_master_filter {
    uint32_t magic1;
    uint32_t scan_window;     // setting FilterScanWindow; negative gives 0xFFFFFFFF
    uint32_t skip_length;     // setting FilterSkipLength
    log_t *log;               // not owned
    int mode;                 // 1 unfiltered, 3 auto detect, or a directed filter's type id
    sq_filter_t *context;     // owned; NULL until the first buffer
    rope_t *argument;         // owned copy of the filter argument text, may be NULL
    uint64_t enable_mask;     // setting DisabledFilters
    uint32_t magic2;
};

// A new master filter (the caller destroys it) from the store's settings
// FilterScanWindow (negative: 0xFFFFFFFF), FilterSkipLength and DisabledFilters (the
// enable mask). `argument` (may be NULL) is copied.
sq_master_filter *sq_master_filter_create(const sq_settings *settings, int mode, const rope_t *argument, log_t *log);
// As `sq_master_filter_create`, from the values of the settings
// FilterScanWindow (`scan_window_setting`), FilterSkipLength and DisabledFilters.
// `argument` (may be NULL) is copied.
sq_master_filter *sq_master_filter_create_from_values(int64_t scan_window_setting, uint32_t skip_length,
                                                      uint64_t enable_mask, int mode, const rope_t *argument,
                                                      log_t *log);
// Scans one buffer (sq_filter_find_next); the first call creates the filter context.
// Asserts "sq_master_filter_find_next: length too large." for a length negative as
// a signed value and "NULL locations array." for NULL locations.
int sq_master_filter_find_next(sq_master_filter *master, const uint8_t *buffer, uwide length, array_t *locations);
// Forgets a pending header (the stream position jumped); nothing before the first buffer.
void sq_master_filter_reset(sq_master_filter *master);
// Destroys the context and the argument copy, stamps the dead magic words, frees.
void sq_master_filter_destroy(sq_master_filter *master);
// Asserts "sq_master_filter_check: Master filter is NULL.", "... MAG1.", "... MAG2.".
void sq_master_filter_check(const sq_master_filter *master);

// Start and stop the filter library (sq_filter_library.h); called by the engine
// library's start-up and shutdown.
[[nodiscard]] errstack_t *sq_master_filter_initialise();
void sq_master_filter_finalise();
