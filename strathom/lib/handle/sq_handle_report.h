// Reports through a session: the store's report record, the connections report and the
// BLOBs report. A local session generates them from its store; a remote one asks its
// server ("Report", "ConnectionsReport", and "Dump" or "BLOBReport" batches for the
// BLOBs report). Returned error stacks are the caller's. Another session type asserts
// "Invalid handle type." (module "sq_handle_report").
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_report_t;
struct sq_session_handle;

// Code of "there is no server in local mode".
constexpr int32_t SQ_HANDLE_REPORT_NO_SERVER = 50008;

// Fills `report` with the report of `type` (SQ_REPORT_*). A type that has no record
// (the BLOBs report) is code 7 "Unknown report type.".
[[nodiscard]] errstack_t *sq_handle_report(sq_session_handle *session, log_t *log, uint32_t type,
                                           sq_report_t *report);
// Writes the server's connections report as XML. Local: 50008 "Connections report
// should be run for DSTX server. There is no server in local mode.".
[[nodiscard]] errstack_t *sq_handle_report_connections(sq_session_handle *session, o_stream_t *output);
// Writes the BLOBs report of the BLOB `tag_text` (hexadecimal; NULL or empty: every
// BLOB). Bad hexadecimal is -1 "Invalid BLOB tag: [%s] -> %s"; locally a tag of another
// width is -1 "BLOB tag sizes do not match.".
[[nodiscard]] errstack_t *sq_handle_report_blob(sq_session_handle *session, o_stream_t *output,
                                                const char *tag_text, log_t *log);
// The remote BLOBs report from `start` (empty: the first BLOB) in "BLOBReport" batches:
// the header from the first batch, a row per record, then the footer.
[[nodiscard]] errstack_t *sq_handle_report_blobs(sq_session_handle *session, o_stream_t *output,
                                                 const rope_t *start, log_t *log);
