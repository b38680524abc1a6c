// The storage IO path's call machinery: timed storage-interface calls with admin alerts to the
// appliance for slow ones, the error texts of failed calls, and the translation of interface
// statuses into MI statuses.
//
// Everything runs on the thread that makes the storage call, under the file's mutex; the
// alert fields of a file need no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "ost_mi.h"

// Where a timed call is made from.
struct pgndstx_call_site_t {
    uint32_t line;
    const char *file;
    const char *function;
};
#define PGNDSTX_CALL_SITE (pgndstx_call_site_t{uint32_t(__LINE__), __FILE__, __func__})

// Open-file flag: admin alerts are enabled for this file.
inline constexpr uint32_t PGN_OPEN_ADMIN_ALERTS = 0x800;

// The fields of an open file that alerts use (part of the file object).
struct pgndstx_alert_state_t {
    ost_mi_client_t *session = nullptr;  // the MI session the file was opened under
    uint64_t server_handle = 0;
    uint32_t open_flags = 0;
    uint32_t alerts_sent = 0;  // alerts the appliance took
};

// Runs `call` (which makes one interface call and stores its status); when it took
// ADMIN_ALERT_TIME seconds or more, reports "<file>:<line>, <function>(): <call name>" with
// process_admin_alert. The status is the caller's to read. An empty `call` ends the process.
void pgndstx_timed_call(pgndstx_alert_state_t *file, const char *call_name,
                        const pgndstx_call_site_t &site, const std::function<void()> &call);

// Sends MI_ADMIN_ALERT (type 1, or 9 once the file's alerts sent reach ADMIN_ALERT_LIMIT) while
// the file's alerts are enabled; MI_STS_EADMINALERTDISABLED turns them off for the file. Logs
// "<text> is slow, took <seconds> seconds" at WARNING in every case.
void process_admin_alert(uint32_t seconds, pgndstx_alert_state_t *file, const char *text);

// The two error-text functions call the storage interface's dstx2_strerror: a program that
// uses them links the interface library.

// Logs at ERROR, with the call site's file and line, "<message>: 0x<status> [<status text>]:
// <error string>" (an absent error string shows as empty).
void pgndstx_error_text(const pgndstx_call_site_t &site, uint32_t status, const char *error_string,
                        const char *format, ...) __attribute__((format(printf, 4, 5)));

// The line pgndstx_error_text logs, with the status text given.
void pgndstx_log_error_line(const pgndstx_call_site_t &site, uint32_t status, const char *status_text,
                            const char *error_string, const char *message);

// The failure pgndstx_check_status raises.
class pgndstx_failure : public std::runtime_error {
 public:
    pgndstx_failure(uint32_t status, const std::string &message)
        : std::runtime_error(message), status_(status) {}
    uint32_t status() const { return status_; }

 private:
    uint32_t status_;
};

// Nothing for status 0; otherwise logs the message with the status as pgndstx_error_text does
// and throws pgndstx_failure.
void pgndstx_check_status(uint32_t status, const char *error_string, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Interface status -> MI status: 0 stays 0, space, busy, protocol, authentication,
// cancellation, initialisation, missing BLOB and memory statuses map to their MI statuses,
// every other status to MI_STS_EINTERNAL.
int32_t pgndstx_status_to_mi(uint32_t status);
