// The frame every dstx2_ export runs in: library state, entry check, trace lines,
// flag and object checks, status texts and the mapping of internal error codes, and
// the internal-error latch set by the assertion handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errstack.h"
#include "containers/hash_table.h"
#include "threads/tl_mutex.h"

#include "dstx2.h"
#include "dstx2_status.h"

// Process-wide state of the interface; zero at load except the API mutex, which is
// built on first use (thread-safe static, so racing first calls are safe).
struct dstx2_api_state_t {
    uint8_t initialised;
    std::atomic<uint8_t> internal_error;  // written by the assertion handler without the mutex
    char program_name[128];
    hash_table_t *handles;                // key: handle address, value: connection information
    std::atomic<int32_t> handle_count;
    char assertion_report[16384];
    dstx2_assert_handler_t user_handler;
    uint64_t user_value;
    char version_text[128];
};

dstx2_api_state_t &dstx2_api_state();
// The API mutex "DSTX_API": guards the flags, the trace lines and the handle table.
tl_mutex_t *dstx2_api_mutex();

// 0, 169615846 (not initialised) or 144271178 (failed), with the text.
uint32_t dstx2_api_check_entry(const char *name, char **text);
// One line to the file named by DSTX2_API_DEBUG_FILE, if valid. Caller holds the API mutex.
void dstx2_api_trace(const char *name, bool entering, uint32_t status);
// 142949813 "name() failed: Parameter \"parameter\" is NULL." for a NULL pointer.
uint32_t dstx2_api_check_parameter(const char *name, const void *pointer, const char *parameter, char **text);
// `format` (holding one "%s" for `name`) as the text; returns `status`.
uint32_t dstx2_api_refuse(char **text, uint32_t status, const char *format, const char *name);
// "name() failed: why" as the text; returns `status`.
uint32_t dstx2_api_refuse_because(char **text, uint32_t status, const char *name, const char *why);
// The mapped status of `stack` (0 for NULL) with "name() failed: ..." as the text;
// frees the stack.
uint32_t dstx2_api_status_from(errstack_t *stack, const char *name, char **text);
// Last-write time in nanoseconds since 1970; 142949813 or 119553621 with the text.
uint32_t dstx2_api_file_mtime(const char *path, uint64_t *mtime, char **text);
// Installed as the base library's assertion handler by dstx2_initialize.
int dstx2_api_assert_handler(const char *report);

// Entry trace line and thread attachment, after a passed entry check.
void dstx2_api_enter(const char *name);
// Thread detachment, the internal-error latch (251089380 once an assertion failed)
// and the return trace line; returns the final status.
uint32_t dstx2_api_leave(const char *name, uint32_t status);

// The ordinary frame: entry check, entry trace, thread attach, flag check (when
// `check_flags`), the work, detach, latch, return trace.
template <typename Work>
uint32_t dstx2_api_call(const char *name, char **text, bool check_flags, uint64_t flags, uint64_t mask,
                        Work &&work) {
    uint32_t status = dstx2_api_check_entry(name, text);
    if (status != 0) return status;
    dstx2_api_enter(name);
    if (check_flags) status = dstx2_api_check_flags(name, flags, mask, text);
    if (status == 0) status = work();
    return dstx2_api_leave(name, status);
}
