// Error texts of failed storage-interface calls. Kept apart from the timed calls: it needs the
// interface library, which only the programs that make storage calls link.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "com_util.h"
#include "dstx2.h"
#include "log.h"
#include "pgndstx.h"

namespace {

std::string vformat_cut(const char *format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

void pgndstx_error_text(const pgndstx_call_site_t &site, uint32_t status, const char *error_string,
                        const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformat_cut(format, args);
    va_end(args);
    pgndstx_log_error_line(site, status, dstx2_strerror(status), error_string, message.c_str());
}

void pgndstx_check_status(uint32_t status, const char *error_string, const char *format, ...) {
    if (status == 0) return;
    va_list args;
    va_start(args, format);
    std::string message = vformat_cut(format, args);
    va_end(args);
    message += com_format(": 0x%X [%s]: %s", status, dstx2_strerror(status),
                          error_string != nullptr ? error_string : "");
    PGN_LOG(PGN_LOG_ERROR, "%s\n", message.c_str());
    throw pgndstx_failure(status, message);
}
