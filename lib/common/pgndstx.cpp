// Timed storage calls, admin alerts, error texts and the status table.
#include "pgndstx.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"

namespace {

struct StatusRow {
    uint32_t status;
    int32_t mi;
};

constexpr StatusRow kStatusTable[] = {
    {0, MI_STS_EOK},
    {21902541, MI_STS_ENOSPC},      // out of disk space accessing file
    {56033408, MI_STS_ENOSPC},      // DSTX is full
    {47323392, MI_STS_ECONNECT},    // network busy
    {229336895, MI_STS_ECONNECT},   // busy
    {129302778, MI_STS_EPROTO},     // network protocol error
    {158083499, MI_STS_EAUTH},      // invalid network password or certificate mismatch
    {166155565, MI_STS_EABORT},     // operation cancelled
    {169615846, MI_STS_EINIT},      // API not initialized
    {243315379, MI_STS_EFNOTFOUND}, // BLOB not found
    {266368101, MI_STS_EMALLOC},    // out of memory
};

constexpr uint32_t kAlertType = 1;
constexpr uint32_t kAlertTypeAfterLimit = 9;

}  // namespace

int32_t pgndstx_status_to_mi(uint32_t status) {
    for (const auto &row : kStatusTable) {
        if (row.status == status) return row.mi;
    }
    return MI_STS_EINTERNAL;
}

void pgndstx_timed_call(pgndstx_alert_state_t *file, const char *call_name,
                        const pgndstx_call_site_t &site, const std::function<void()> &call) {
    COM_ASSERT(static_cast<bool>(call), "timed call %s without a function", call_name);
    const auto start = std::chrono::steady_clock::now();
    call();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds >= double(unsigned(pgn_settings().admin_alert_time))) {
        const std::string text =
            com_format("%s:%d, %s(): %s", site.file, int(site.line), site.function, call_name);
        process_admin_alert(uint32_t(seconds), file, text.c_str());
    }
}

void process_admin_alert(uint32_t seconds, pgndstx_alert_state_t *file, const char *text) {
    if (file->open_flags & PGN_OPEN_ADMIN_ALERTS) {
        char *buffer = static_cast<char *>(std::calloc(1, 1024));
        if (buffer == nullptr) {
            PGN_LOG(PGN_LOG_ERROR, "malloc failed in %s\n", "process_admin_alert");
        } else {
            std::snprintf(buffer, 1024, "%s", text);
            const bool over = file->alerts_sent >= unsigned(pgn_settings().admin_alert_limit);
            mi_admin_alert_req_t req{file->server_handle, uint64_t(getpid()), seconds, buffer,
                                     over ? kAlertTypeAfterLimit : kAlertType};
            mi_status_reply_t reply{};
            const int rc = miSendRequest(file->session, MI_ADMIN_ALERT, &req, &reply);
            if (rc != 0) {
                PGN_LOG(PGN_LOG_ERROR, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
            } else if (reply.status == MI_STS_EADMINALERTDISABLED) {
                PGN_LOG(PGN_LOG_INFO, "OST admin alerts for DSTX transport disabled on server\n");
                file->open_flags &= ~PGN_OPEN_ADMIN_ALERTS;
            } else {
                file->alerts_sent++;
            }
            mi_free_reply(MI_ADMIN_ALERT, &reply);
            std::free(buffer);
        }
    }
    PGN_LOG(PGN_LOG_WARNING, "%s is slow, took %u seconds\n", text, seconds);
}

void pgndstx_log_error_line(const pgndstx_call_site_t &site, uint32_t status, const char *status_text,
                            const char *error_string, const char *message) {
    pgn_log(PGN_LOG_ERROR, site.file, int(site.line), pgn_log_default(), "%s: 0x%X [%s]: %s\n", message,
            status, status_text, error_string != nullptr ? error_string : "");
}
