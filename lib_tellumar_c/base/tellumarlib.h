// Library start-up and shutdown of the base runtime ("libtellumarc"): fifteen fixed
// stages, undone in reverse order when one fails and at finalise. Also the library's
// version texts and the failure-point package, which is inert: no failure point ever
// fires.
//
// Start-up and finalise run on one thread while no other library activity exists;
// the initialised flag has no lock. Misuse is an assertion of module "tellumarlib".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

// Stage numbers; the rollback takes the stage that failed, TELLUMARLIB_STAGE_ALL
// stands for the whole library.
enum : uint32_t {
    TELLUMARLIB_STAGE_SOCKETS = 1,
    TELLUMARLIB_STAGE_MEMORY = 2,
    TELLUMARLIB_STAGE_ERRSTACK = 3,
    TELLUMARLIB_STAGE_METRICS = 4,
    TELLUMARLIB_STAGE_FILES = 5,
    TELLUMARLIB_STAGE_MUTEXES = 6,
    TELLUMARLIB_STAGE_KVPARAM = 7,
    TELLUMARLIB_STAGE_OBJECT_TYPES = 8,
    TELLUMARLIB_STAGE_THREADS = 9,
    TELLUMARLIB_STAGE_RANDOM = 10,
    TELLUMARLIB_STAGE_I_STREAMS = 11,
    TELLUMARLIB_STAGE_REGEXP = 12,
    TELLUMARLIB_STAGE_FAILURE_POINTS = 13,
    TELLUMARLIB_STAGE_HUGE_POOL = 14,
    TELLUMARLIB_STAGE_SECURE_SOCKETS = 15,
    TELLUMARLIB_STAGE_ALL = 16,
};

// Runs the stages in order; true when the library is up, false after a failed stage
// had the stages before it ended. Asserts "libtellumarc is already initialised." when
// it is.
bool tellumarlib_initialise();
// Clears the flag and ends every stage from 15 down to 1; true. When the library is
// not initialised, writes "libtellumarc has not been initialised.\n" to standard error
// and aborts.
bool tellumarlib_finalise();
// Returns when initialised; otherwise writes the message above and aborts.
void tellumarlib_check_initialised();
bool tellumarlib_is_initialised();
// Asserts "Default memory bank is NULL" / "Static memory bank is NULL", then makes
// the default bank current again.
void tellumarlib_check_banks();
// Ends, in descending order, every stage below `failed_stage` that has an end.
void tellumarlib_rollback(uint32_t failed_stage);

// "<unknown version>" and "Tellumarlib DLL <unknown version>" (static texts).
const char *tellumarlib_version();
const char *tellumarlib_dll_version();

// ---- Test hooks ------------------------------------------------------------------
// For tests of the rollback only. The fail hook is asked before each stage that may
// fail (1, 2, 6, 11, 14); answering true makes that stage fail without starting it.
// The end hook is told the number of every stage ended, after its end ran. NULL
// removes a hook.
typedef bool (*tellumarlib_fail_hook_t)(uint32_t stage);
typedef void (*tellumarlib_end_hook_t)(uint32_t stage);
void tellumarlib_set_test_hooks(tellumarlib_fail_hook_t fail, tellumarlib_end_hook_t end);

// ---- Failure points (inert) --------------------------------------------------------

// Start-up stage 13 and its end; nothing is kept.
void failure_point_initialise();
void failure_point_finalise();
// Arms nothing; NULL (success). The list text (failure points to arm) is not used.
[[nodiscard]] errstack_t *failure_point_set(const char *list);
void failure_point_reset();
// False: no failure point fires. `result` (may be NULL) is left untouched.
bool failure_point_is_triggered(errstack_t **result, const char *name);
