/*
 * Implements what each export does around its own work: test the library state, trace the entry,
 * attach the thread, and on the way out detach, apply the internal-error latch and trace the
 * result. One process-wide state and one mutex are shared by all calls. The assertion handler sets
 * the latch, after which calls still running return the internal error and new ones are refused at
 * entry. The remaining functions turn failures into a status plus a text for the caller.
 */
#include "dstx2_frame.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "base/stacktrace.h"
#include "files/filemisc.h"
#include "files/tl_file_path.h"
#include "low/low_log.h"
#include "platform/plat_file.h"
#include "platform/plat_os.h"
#include "platform/plat_thread.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

namespace {

// The constructor initialises the mutex, so whoever reaches the state through globals() finds the
// mutex ready.
struct api_globals_t {
    dstx2_api_state_t state{};
    tl_mutex_t mutex{};
    api_globals_t() { tl_mutex_init(&mutex, "DSTX_API", 0); }
};

api_globals_t &globals() {
    static api_globals_t instance;  // initialised once even when first calls race
    return instance;
}

}  // namespace

dstx2_api_state_t &dstx2_api_state() { return globals().state; }
tl_mutex_t *dstx2_api_mutex() { return &globals().mutex; }

uint32_t dstx2_api_check_entry(const char *name, char **text) {
    dstx2_api_state_t &state = dstx2_api_state();
    bool initialised, failed;
    {
        // Copies both flags under the mutex and lets go of it before any text is written.
        tl_mutex_hold hold(dstx2_api_mutex());
        initialised = state.initialised != 0;
        failed = state.internal_error.load() != 0;
    }
    // Tested before the failure latch, so a library that is both uninitialised and failed reports
    // the missing initialisation.
    if (!initialised) {
        dstx2_api_report_error(text, "%1s() called when API uninitialized.", name);
        return DSTX2_STATUS_API_NOT_INITIALIZED;
    }
    if (failed) {
        dstx2_api_report_error(
            text, "%1s() called when a previous DSTX API call caused an internal error or assertion failure.", name);
        return DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR;
    }
    return 0;
}

void dstx2_api_trace(const char *name, bool entering, uint32_t status) {
    // Looked up on every call; with the variable unset or the path invalid, nothing is traced.
    const char *path = plat_os_getenv("DSTX2_API_DEBUG_FILE");
    if (path == nullptr || !tl_file_path_text_is_valid(path)) return;
    char line[512];
    unsigned long long thread = plat_thread_current_id();
    unsigned long long clock = datetime_clock_us();
    int length = entering ? std::snprintf(line, sizeof line, "%llu:%llu:%s<-ENTER\n", thread, clock, name)
                          : std::snprintf(line, sizeof line, "%llu:%llu:%s->RETURN:\"%s\"(0x%07X)\n", thread, clock,
                                          name, dstx2_strerror(status), status);
    // snprintf returns the length the whole line would have had. A line of 600 characters is
    // therefore cut to the 511 that fit, and without the limit below the write would read past the
    // buffer.
    if (length <= 0) return;
    // Opened for appending and closed again for each line. Failures are ignored, so tracing cannot
    // change the result of the call being traced.
    int fd = os_file_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    (void)os_file_write_all(fd, line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
    (void)os_file_close(fd);
}

void dstx2_api_enter(const char *name) {
    {
        // Held for the trace line only and released before the thread is attached.
        tl_mutex_hold hold(dstx2_api_mutex());
        dstx2_api_trace(name, true, 0);
    }
    tl_thread_attach();
}

uint32_t dstx2_api_leave(const char *name, uint32_t status) {
    tl_thread_detach();
    tl_mutex_hold hold(dstx2_api_mutex());
    // Overrides whatever the work returned, even 0, and comes before the trace so that the line
    // shows the status the caller receives.
    if (dstx2_api_state().internal_error.load() != 0) status = DSTX2_STATUS_INTERNAL_ERROR;
    dstx2_api_trace(name, false, status);
    return status;
}


uint32_t dstx2_api_check_parameter(const char *name, const void *pointer, const char *parameter, char **text) {
    if (pointer != nullptr) return 0;
    dstx2_api_report_error(text, "%s() failed: Parameter \"%s\" is NULL.", name, parameter);
    return DSTX2_STATUS_INVALID_ARGUMENT;
}

uint32_t dstx2_api_file_mtime(const char *path, uint64_t *mtime, char **text) {
    if (path == nullptr) {
        dstx2_api_report_error(text, "filename must not be NULL.");
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    if (mtime == nullptr) {
        dstx2_api_report_error(text, "p_mtime must not be NULL.");
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    // Asks for the modification time alone; the null arguments decline the other times.
    if (!file_get_times(path, false, nullptr, mtime, nullptr)) {
        dstx2_api_report_error(text, "Cannot stat file \"%s\".", path);
        return DSTX2_STATUS_FILE_IO_ERROR;
    }
    return 0;
}

// Does not return despite its int result: it ends in abort().
int dstx2_api_assert_handler(const char *report) {
    dstx2_api_state_t &state = dstx2_api_state();
    // Set before anything else and without the API mutex, because the failing thread may already
    // hold it, for example while tracing.
    state.internal_error.store(1);
    std::snprintf(state.assertion_report, sizeof state.assertion_report, "DSTX internal error: Assertion failure: %1s",
                  report);
    const char *source = state.program_name[0] != '\0' ? state.program_name : "DSTX_API";
    low_log_printf(LOG_LEVEL_ASSERT, source, "%s", state.assertion_report);
    stacktrace_t trace;
    stacktrace_capture(&trace);
    stacktrace_log(&trace, LOG_LEVEL_ASSERT);
    // Called after the report and stack trace are logged, so they are on record even if the user's
    // function never comes back.
    if (state.user_handler != nullptr) {
        low_log_printf(LOG_LEVEL_ASSERT, source, "Calling assertion handler function.");
        state.user_handler(state.user_value, 0);
    }
    low_log_printf(LOG_LEVEL_ASSERT, source, "Aborting.");
    as_reset_recursion();
    std::abort();
}

uint32_t dstx2_api_refuse(char **text, uint32_t status, const char *format, const char *name) {
    dstx2_api_report_error(text, format, name);
    return status;
}

uint32_t dstx2_api_refuse_because(char **text, uint32_t status, const char *name, const char *why) {
    // The reason is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    dstx2_api_report_error(text, "%s() failed: %s", name, why);
    return status;
}

uint32_t dstx2_api_status_from(errstack_t *stack, const char *name, char **text) {
    // Callers can hand over the result of a store call untested: with no error the status stays 0.
    uint32_t status = 0;
    dstx2_api_error_from_stack(stack, name, &status, text);
    return status;
}
