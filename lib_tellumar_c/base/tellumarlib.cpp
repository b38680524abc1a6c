/*
 * Brings the base runtime up and down by walking a fixed list of stage numbers. Start-up calls
 * start_stage for 1 to 15 in ascending order, and the first failure hands its number to
 * tellumarlib_rollback, which calls end_stage for the lower ones in descending order. Finalise
 * uses the same rollback with the number past the last stage, so both paths share one teardown. A
 * plain flag records whether start-up completed, and two optional hooks let tests inject failures
 * and watch the ends.
 */
#include "base/tellumarlib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/object_types.h"
#include "base/objtable.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "base/tl_regexp.h"
#include "files/file.h"
#include "files/i_stream.h"
#include "hash/sf_random.h"
#include "memory/mem_huge_pool.h"
#include "memory/mem_thin.h"
#include "memory/usebanks.h"
#include "net/tl_secure_socket.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "tellumarlib";

namespace {

// Set only after the last stage has started and cleared before the first one is ended, so it is
// false during both start-up and teardown.
bool g_initialised = false;
tellumarlib_fail_hook_t g_fail_hook = nullptr;
tellumarlib_end_hook_t g_end_hook = nullptr;

// Relies on the C runtime alone, as it may run before any stage has started. The flush comes first
// because abort need not flush open streams.
[[noreturn]] void not_initialised() {
    std::fputs("libtellumarc has not been initialised.\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// A stage that may fail asks the test hook first; an injected failure starts nothing.
bool injected_failure(uint32_t stage) { return g_fail_hook != nullptr && g_fail_hook(stage); }

// Sockets need no start-up or clean-up on Linux; the stage keeps its place.
bool sockets_start() { return ms_winsock_startup() == 0; }
void sockets_end() {}

// Ends one stage (stages 10 and 12 have no end) and tells the test hook.
void end_stage(uint32_t stage) {
    switch (stage) {
    case TELLUMARLIB_STAGE_SOCKETS:
        sockets_end();
        break;
    case TELLUMARLIB_STAGE_MEMORY:
        usebanks_finalise();
        break;
    case TELLUMARLIB_STAGE_ERRSTACK:
        es_finalise();
        break;
    case TELLUMARLIB_STAGE_METRICS:
        tl_metrics_finalise();
        break;
    case TELLUMARLIB_STAGE_FILES:
        file_finalise_globals();
        break;
    case TELLUMARLIB_STAGE_MUTEXES:
        tl_mutex_finalise();
        break;
    case TELLUMARLIB_STAGE_KVPARAM:
        tl_kvparam_finalise();
        break;
    case TELLUMARLIB_STAGE_OBJECT_TYPES:
        ot_clear();
        break;
    case TELLUMARLIB_STAGE_THREADS:
        tl_thread_finalise();
        break;
    case TELLUMARLIB_STAGE_I_STREAMS:
        i_stream_finalise();
        break;
    case TELLUMARLIB_STAGE_FAILURE_POINTS:
        failure_point_finalise();
        break;
    case TELLUMARLIB_STAGE_HUGE_POOL:
        mem_huge_pool_finalise();
        break;
    case TELLUMARLIB_STAGE_SECURE_SOCKETS:
        tl_secure_socket_finalise();
        break;
    // Stages 10 and 12 arrive here and return before the hook call below, so a full teardown
    // reports 13 numbers: 15, 14, 13, 11, then 9 down to 1.
    default:
        return;  // no end
    }
    if (g_end_hook != nullptr)
        g_end_hook(stage);
}

// Starts one stage; false when a stage that may fail did.
bool start_stage(uint32_t stage) {
    switch (stage) {
    case TELLUMARLIB_STAGE_SOCKETS:
        return !injected_failure(stage) && sockets_start();
    case TELLUMARLIB_STAGE_MEMORY:
        return !injected_failure(stage) && usebanks_initialise(0, UINT64_MAX);
    case TELLUMARLIB_STAGE_ERRSTACK:
        es_initialise();
        return true;
    case TELLUMARLIB_STAGE_METRICS:
        tl_metrics_initialise();
        return true;
    case TELLUMARLIB_STAGE_FILES:
        file_initialise_globals();
        return true;
    case TELLUMARLIB_STAGE_MUTEXES:
        // The start call gives no result that is looked at here, so only the hook can make this
        // stage fail.
        if (injected_failure(stage))
            return false;
        tl_mutex_initialise();
        return true;
    case TELLUMARLIB_STAGE_KVPARAM:
        tl_kvparam_initialise();
        return true;
    case TELLUMARLIB_STAGE_OBJECT_TYPES:
        tl_object_types_register();
        return true;
    case TELLUMARLIB_STAGE_THREADS:
        tl_thread_initialise();
        return true;
    case TELLUMARLIB_STAGE_RANDOM:
        sf_random_initialise();  // nothing ends it
        return true;
    case TELLUMARLIB_STAGE_I_STREAMS:
        return !injected_failure(stage) && i_stream_initialise();
    case TELLUMARLIB_STAGE_REGEXP:
        tl_regexp_initialise();
        return true;
    case TELLUMARLIB_STAGE_FAILURE_POINTS:
        failure_point_initialise();
        return true;
    case TELLUMARLIB_STAGE_HUGE_POOL:
        return !injected_failure(stage) && mem_huge_pool_initialise();
    case TELLUMARLIB_STAGE_SECURE_SOCKETS:
        tl_secure_socket_initialise();  // the version text is not needed here
        return true;
    // The loop in tellumarlib_initialise passes 1 to 15, which all have a case above; a stage
    // added to that range without one would land here and make start-up fail.
    default:
        TL_FAIL("Switch defaulted.");
        return false;
    }
}

}  // namespace

bool tellumarlib_initialise() {
    if (g_initialised) {
        TL_FAIL("libtellumarc is already initialised.");
        return false;
    }
    ms_library_start_hook();
    for (uint32_t stage = TELLUMARLIB_STAGE_SOCKETS; stage < TELLUMARLIB_STAGE_ALL; ++stage) {
        if (!start_stage(stage)) {
            // The failed stage itself is not ended, so a start function that returns false must
            // leave nothing behind. The flag is still false, so start-up can be called again
            // without the assertion above.
            tellumarlib_rollback(stage);
            return false;
        }
    }
    g_initialised = true;
    return true;
}

bool tellumarlib_finalise() {
    if (!g_initialised)
        not_initialised();
    // Cleared first, so an end function that called tellumarlib_check_initialised would abort, and
    // a second finalise aborts instead of ending stages twice.
    g_initialised = false;
    tellumarlib_rollback(TELLUMARLIB_STAGE_ALL);
    return true;
}

void tellumarlib_check_initialised() {
    if (!g_initialised)
        not_initialised();
}

bool tellumarlib_is_initialised() { return g_initialised; }

void tellumarlib_check_banks() {
    mem_bank_t *default_bank = mem_get_default_bank();
    TL_ASSERT(default_bank != nullptr, "Default memory bank is NULL");
    TL_ASSERT(mem_get_static_bank() != nullptr, "Static memory bank is NULL");
    mem_set_default_bank(default_bank);
}

void tellumarlib_rollback(uint32_t failed_stage) {
    TL_ASSERT(failed_stage >= TELLUMARLIB_STAGE_SOCKETS && failed_stage <= TELLUMARLIB_STAGE_ALL,
              "Invalid stage %u.", failed_stage);
    // With failed_stage 6 this ends 5, 4, 3, 2 and 1; with 1 the counter starts at 0 and nothing
    // is ended. The unsigned counter stops at 0, so it does not wrap.
    for (uint32_t stage = failed_stage - 1; stage >= TELLUMARLIB_STAGE_SOCKETS; --stage)
        end_stage(stage);
}

const char *tellumarlib_version() { return "<unknown version>"; }

const char *tellumarlib_dll_version() { return "Tellumarlib DLL <unknown version>"; }

// Replaces both hooks at once, so passing NULL for one drops it even when only the other was to
// change. Stage 1 is seen only by hooks set before start-up.
void tellumarlib_set_test_hooks(tellumarlib_fail_hook_t fail, tellumarlib_end_hook_t end) {
    g_fail_hook = fail;
    g_end_hook = end;
}

// ---- Failure points (inert) --------------------------------------------------------

void failure_point_initialise() {}

void failure_point_finalise() {}

errstack_t *failure_point_set(const char *list) {
    (void)list;
    return nullptr;
}

void failure_point_reset() {}

bool failure_point_is_triggered(errstack_t **result, const char *name) {
    (void)result;
    (void)name;
    return false;
}
