// Reports through a session: the store's report, the connections report and the BLOBs
// report. The report generators and the remote report transactions are not part of
// this build yet: those branches answer code 7 naming what is missing, never success.
// The checks that come before them (a local session has no connections, a tag of
// another width) hold already. Returned error stacks are the caller's. Another session
// type asserts "Invalid handle type." (module "sq_handle_report").
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct o_stream_t;
struct sq_report_t;
struct sq_session_handle;

// Code of "there is no server in local mode".
constexpr int32_t SQ_HANDLE_REPORT_NO_SERVER = 50008;

[[nodiscard]] errstack_t *sq_handle_report(sq_session_handle *session, log_t *log, uint32_t type,
                                           sq_report_t *report);
// Local: 50008 "Connections report should be run for DSTX server. There is no server in
// local mode.".
[[nodiscard]] errstack_t *sq_handle_report_connections(sq_session_handle *session, o_stream_t *output);
// `tag_text` (hexadecimal, NULL or empty: every BLOB). Bad hexadecimal is -1 "Invalid
// BLOB tag: [%s] -> %s"; locally a tag of another width is -1 "BLOB tag sizes do not
// match.".
[[nodiscard]] errstack_t *sq_handle_report_blob(sq_session_handle *session, o_stream_t *output,
                                                const char *tag_text, log_t *log);
