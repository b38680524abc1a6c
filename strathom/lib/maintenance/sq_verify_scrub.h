// Verify scrubbing: the background verifications run again and again on an open
// store. "ClustersFast" re-verifies every cluster (work type 1), "BLOBsFast" every
// BLOB's chunklet list in fast mode (work type 2). The setting ScrubTypes selects the
// types, ScrubInterval the seconds from the end of one pass to the start of the next.
// The scheduler keeps one "scrub_scheduling_thread" per type: it waits until its type
// is enabled and due, queues a worker with priority Low, waits for it and starts over.
// Pass start and finish times live in the states, so the schedule survives restarts,
// and a cluster pass cut short resumes where it stopped.
//
// Thread safety: the scheduler's mutex ("Verify scrub mutex") guards the mask, the
// interval, the running jobs and the terminating flag; the scheduling threads read
// the settings only through these copies, taken at creation and at each settings
// change (the store's settings object is rewritten in place by a change); cancels and waits on the work queue happen
// with it released. The mask conversions are pure functions; their errors carry code
// 9. Misuse is an assertion of module "sq_verify_scrub".
#pragma once

#include <cstdint>
#include <map>

#include "time/datetime.h"

struct array_t;
struct condition_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_states;
struct sq_strathom;
struct tl_mutex_t;
struct tl_thread_t;

constexpr uint32_t SQ_VERIFY_SCRUB_MAGIC1 = 0x2204D856;
constexpr uint32_t SQ_VERIFY_SCRUB_MAGIC2 = 0x9BF128AC;
constexpr uint32_t SQ_VERIFY_SCRUB_DEAD1 = 0xDDFB27A9;
constexpr uint32_t SQ_VERIFY_SCRUB_DEAD2 = 0x640ED753;
constexpr uint32_t SQ_VERIFY_SCRUB_THREAD_MAGIC1 = 0x2365851B;
constexpr uint32_t SQ_VERIFY_SCRUB_THREAD_MAGIC2 = 0xC9D800D8;
constexpr uint32_t SQ_VERIFY_SCRUB_THREAD_DEAD1 = 0xDC9A7AE4;
constexpr uint32_t SQ_VERIFY_SCRUB_THREAD_DEAD2 = 0x3627FF27;

// One row of the fixed table of scrub types.
struct sq_verify_scrub_type_t {
    uint32_t index;
    const char *name;
    uint64_t bit;
    uint32_t work_type;
    uint32_t started_state;
    uint32_t finished_state;
};

struct sq_verify_scrub_t;

// "verify scrub thread".
struct sq_verify_scrub_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;
    sq_verify_scrub_t *scrub;
    const sq_verify_scrub_type_t *type;
    uint32_t magic2;
};

// "verify scrub".
struct sq_verify_scrub_t {
    uint32_t magic1;
    sq_strathom *strathom;  // borrowed
    log_t *log;             // borrowed
    tl_mutex_t *mutex;      // "Verify scrub mutex"
    condition_t *condition;
    uint64_t types;                     // the mask in force
    uint64_t interval;                  // ScrubInterval in force (seconds)
    std::map<uint32_t, uint64_t> *jobs;  // scrub type index -> job number of the running pass
    array_t *threads;                   // sq_verify_scrub_thread_t pointers
    uint8_t terminating;
    uint32_t magic2;
};

// Scrub type bits.
enum : uint64_t {
    SQ_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
    SQ_VERIFY_SCRUB_BLOBS_FAST = 0x2,
    SQ_VERIFY_SCRUB_MASK_ALL = 0x3,
};

// "None" (any case) is 0. Otherwise names separated by "," with blanks allowed
// around them, each "ClustersFast" or "BLOBsFast" ignoring case. Errors: "Empty
// verify scrub type.", "Missing verify scrub type in \"%s\".", "\"%s\" is not the
// name of a verify scrub type.", "Missing verify scrub type after ',' in \"%s\".";
// `*mask` is then unchanged.
[[nodiscard]] errstack_t *sq_verify_scrub_parse_types(const char *text, uint64_t *mask);
// A new rope (the caller's): "None" for 0, else the names of the set bits joined by
// "," without blanks. A mask above 3 asserts "Invalid verify scrub type mask." (then
// "None").
rope_t *sq_verify_scrub_types_text(uint64_t mask);
// NULL below 4, else "The verify scrub type is invalid.".
[[nodiscard]] errstack_t *sq_verify_scrub_types_check(uint64_t mask);

// The table row of type `index` (0 or 1).
const sq_verify_scrub_type_t *sq_verify_scrub_type(uint32_t index);

// Starts the scheduler of `strathom` with the mask of ScrubTypes. A scheduling thread
// that cannot be started is logged at Error and its type never runs. Code 10009 when
// the mutex or condition cannot be made.
[[nodiscard]] errstack_t *sq_verify_scrub_create(sq_strathom *strathom, log_t *log, sq_verify_scrub_t **out);
// Cancels the running passes, stops and joins the threads and frees the scheduler.
void sq_verify_scrub_destroy(sq_verify_scrub_t *scrub);
// Adopts ScrubTypes after a change of the run-time settings: a type switched off has
// its running pass cancelled, a type switched on starts waiting at once.
void sq_verify_scrub_settings_changed(sq_verify_scrub_t *scrub, log_t *log);

// The seconds type `type` waits before its next pass, from its start and finish states
// and `interval` (ScrubInterval) at time `now`; `*resume` is set when a pass was
// started and not finished since (then the wait is 0).
uint64_t sq_verify_scrub_next_wait(sq_states *states, const sq_verify_scrub_type_t *type, uint64_t interval,
                                   datetime_t now, bool *resume);

// Asserts "Verify scrub is NULL.", "Verify scrub MAG1.", "Verify scrub MAG2.".
void sq_verify_scrub_check(const sq_verify_scrub_t *scrub);
// Asserts "Verify scrub scheduling thread is NULL.", "... mag1.", "... mag2.", "NULL
// thread.".
void sq_verify_scrub_thread_check(const sq_verify_scrub_thread_t *thread);
