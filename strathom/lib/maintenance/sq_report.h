// Reports: a snapshot of a Strathom gathered into a report record (settings,
// statistics, states and figures about its clusters, BLOB tree and reference counts),
// read back by index, and two reports written straight to an output stream: the
// BLOBs table (one row per BLOB) and a server's XML connections report.
//
// A record belongs to one caller. Local generation runs under a shared-read access
// lock, so stores and deletes may change counts while a full report walks them.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_report".
#pragma once

#include <cstdint>

#include "time/datetime.h"

struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_blob_iterator_t;
struct sq_blob_t;
struct sq_cluster_view_t;
struct sq_settings;
struct sq_strathom;
struct sq_transaction;

constexpr uint32_t SQ_REPORT_MAGIC1 = 0xD8C72F2D;
constexpr uint32_t SQ_REPORT_DEAD1 = 0x2738D0D2;
constexpr uint32_t SQ_REPORT_MAGIC2 = 0xB39013B2;
constexpr uint32_t SQ_REPORT_DEAD2 = 0x4C6FEC4D;
constexpr uint32_t SQ_REPORT_FIELD_COUNT = 122;
constexpr uint32_t SQ_REPORT_STATISTIC_COUNT = 594;
constexpr uint32_t SQ_REPORT_STATE_COUNT = 42;
// Width of the labels of the header lines.
constexpr int SQ_REPORT_LABEL_WIDTH = 33;

// Report types.
enum : uint32_t {
    SQ_REPORT_FULL = 0,
    SQ_REPORT_SUMMARY = 1,
    SQ_REPORT_QUICK = 2,
    SQ_REPORT_BLOBS = 5,
    SQ_REPORT_INDEX = 6,
    SQ_REPORT_SETTINGS = 7,
    SQ_REPORT_STATS = 8,
};

// Bases of the two reference count distributions (their buckets follow the base).
constexpr uint32_t SQ_REPORT_CHUNKLET_DISTRIBUTION = 27;
constexpr uint32_t SQ_REPORT_BLOB_DISTRIBUTION = 38;

// "report" in the object-type registry.
struct sq_report_t {
    uint32_t magic1;
    int64_t fields[SQ_REPORT_FIELD_COUNT];
    sq_settings *settings;  // copy of the store's settings
    int64_t statistics[SQ_REPORT_STATISTIC_COUNT];
    uint64_t states[SQ_REPORT_STATE_COUNT];
    rope_t *store;  // the Strathom's root path
    rope_t *text;   // the report's text as a server sent it (empty in a local record)
    datetime_t report_time;
    datetime_t creation_time;
    datetime_t upgrade_time;
    datetime_t opened_time;
    datetime_t server_start_time;  // 0 in a local record
    uint32_t magic2;
};

// One row of the BLOBs table.
struct sq_report_blob_row_t {
    uint64_t position;
    uint64_t sequence;
    uint32_t blob_references;
    uint32_t chunklet_references;
    uint64_t length;
    uint64_t chunklets;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint32_t flags;
    uint64_t tag_width;
    uint8_t *tag;  // tag_width bytes
};

// One entry of the connections report.
struct sq_report_connection_t {
    const char *id;
    const char *name;
    uint32_t count;
};

// The type's name ("Full", "Summary", "Quick", "BLOBs", "Index", "Settings",
// "Stats"), NULL for any other value.
const char *sq_report_type_name(uint32_t type);

// Asserts "Report is NULL.", "Report Mag1.", "Report Mag2.".
void sq_report_check(const sq_report_t *report);
// A zeroed record (the caller's, `sq_report_destroy`).
sq_report_t *sq_report_create();
void sq_report_destroy(sq_report_t *report);

// Fills the record from an open store and `view` for `type`. Code 7 "Unknown report
// type." for a type without a record; errors of the structures read and 10017 on
// termination. Every failure ends with "Error generating %s report." (the type's
// name in lower case, empty without one); what was filled before stays.
[[nodiscard]] errstack_t *sq_report_generate(sq_report_t *report, log_t *log, sq_strathom *strathom,
                                             sq_cluster_view_t *view, uint32_t type);
// The same inside a shared-read operation on `transaction` (not in one).
[[nodiscard]] errstack_t *sq_report_generate_in_transaction(sq_report_t *report, log_t *log,
                                                            sq_transaction *transaction, uint32_t type);

// Readers. An index out of range asserts "Unknown report field.", "Unknown
// statistic.", "Unknown setting." or "Unknown state.".
int64_t sq_report_get_field(const sq_report_t *report, uint32_t index);
int64_t sq_report_get_statistic(const sq_report_t *report, uint32_t id);
int64_t sq_report_get_state(const sq_report_t *report, uint32_t index);
int64_t sq_report_get_setting(const sq_report_t *report, uint32_t number);
// The text of a string setting in `buffer` (SQ_SETTINGS_STRING_SIZE bytes).
void sq_report_get_setting_string(const sq_report_t *report, uint32_t number, char *buffer);

// Counts `value` into the distribution at `base` (27 or 38, else "Unknown
// distribution."): 1-10 into base + 1, 11-100 into base + 2, ... up to
// 1,000,000,001-4,294,967,294 into base + 10; 0 into field 27 for base 27 only;
// 4,294,967,295 is not counted.
void sq_report_add_to_distribution(sq_report_t *report, uint32_t base, uint64_t value);

// Writes the header lines, then one "name = value" line per field, statistic and
// state of the record.
[[nodiscard]] errstack_t *sq_report_write(const sq_report_t *report, o_stream_t *stream);
// The header lines ("%-*s= %s\n" with `label_width`), then an empty line. A time of 0
// is absent ("Unknown.", "None.", "Unknown.", "Not running.").
void sq_report_write_header(o_stream_t *stream, datetime_t creation, datetime_t upgrade, datetime_t opened,
                            datetime_t server_start, int label_width);

// ---- BLOBs table (w: the store's tag width in bytes) -----------------------------------------

void sq_report_blobs_header(const char *store, uint64_t tag_width, datetime_t creation, datetime_t upgrade,
                            datetime_t opened, datetime_t server_start, o_stream_t *stream);
// Prints the row with the counter (then incremented; the first row is 1).
void sq_report_blob_row(const sq_report_blob_row_t *row, uint64_t *counter, o_stream_t *stream, uint64_t tag_width);
void sq_report_blobs_footer(uint64_t tag_width, o_stream_t *stream);
// Header, a row per BLOB of `iterator` (closed after), footer in every case; the
// iterator's error is returned.
[[nodiscard]] errstack_t *sq_report_blobs(sq_transaction *transaction, sq_blob_iterator_t *iterator,
                                          o_stream_t *stream, log_t *log);

sq_report_blob_row_t *sq_report_blob_row_create(uint64_t tag_width);
void sq_report_blob_row_destroy(sq_report_blob_row_t *row);
const uint8_t *sq_report_blob_row_tag(const sq_report_blob_row_t *row);
// Fills the row from the BLOB's header (the cluster columns included).
[[nodiscard]] errstack_t *sq_report_blob_row_fill(sq_blob_t *blob, uint64_t position, uint64_t tag_width, log_t *log,
                                                  sq_report_blob_row_t *row);
// The next BLOB of the iterator as a row; `*found` false at the end.
[[nodiscard]] errstack_t *sq_report_blob_row_read(sq_report_blob_row_t *row, sq_transaction *transaction,
                                                  sq_blob_iterator_t *iterator, log_t *log, bool *found);

// ---- Connections report (XML) ---------------------------------------------------------------

void sq_report_connections_begin(datetime_t time, o_stream_t *stream);
void sq_report_connections_entry(const sq_report_connection_t *entry, o_stream_t *stream);
void sq_report_connections_end(o_stream_t *stream);
