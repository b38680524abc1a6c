// The storage IO path: file contents become deduplicated BLOBs on the appliance's storage
// server through the storage interface, and the appliance keeps the map from image offsets
// to BLOB tags (extents) over MI.
//
// Per open file: one storage record (credential, handle, session, at most one store or
// retrieve context), the connection life, BLOB writing with extent recording, extent lookup
// with a one-entry tag cache and reading, and the call machinery under all of it: timed calls
// with admin alerts for slow ones, error texts, and interface-to-MI status translation.
//
// Everything runs on the thread that makes the storage call, under the file's mutex, or for a
// read connection of the file beside the first, on the one thread using that connection; the
// fields of a file need no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dstx2.h"
#include "ost_mi.h"
#include "pgn_context.h"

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
    uint32_t storage_failures = 0;  // timed interface calls that failed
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

// ---- Storage interface calls ------------------------------------------------------------------

// Every storage-interface function the IO path calls, as one table. The default table holds
// the interface library's own functions, looked up once in the running program; functions the
// library does not provide stay null and pgndstx_calls_missing names them, so a file's open
// fails cleanly instead of the program failing to load. Tests install a table of their own.
struct pgndstx_calls_t {
#define PGNDSTX_CALL(name) decltype(&::name) name;
#define PGNDSTX_CALLS(X)                                                                          \
    X(dstx2_free_error_string)                                                                   \
    X(dstx2_credential_create_password) X(dstx2_credential_create_certificate_files)             \
    X(dstx2_credential_destroy) X(dstx2_handle_create_remote_with_credential)                    \
    X(dstx2_handle_destroy) X(dstx2_handle_set_socket_option)                                    \
    X(dstx2_connect) X(dstx2_open) X(dstx2_disconnect)                                           \
    X(dstx2_get_tag_length) X(dstx2_session_create) X(dstx2_session_start)                       \
    X(dstx2_session_finish) X(dstx2_session_destroy) X(dstx2_tag_to_ascii) X(dstx2_ascii_to_tag) \
    X(dstx2_buffer_create) X(dstx2_buffer_attach_memory) X(dstx2_buffer_destroy)                 \
    X(dstx2_store_create) X(dstx2_store_start) X(dstx2_store_buffer) X(dstx2_store_tag)          \
    X(dstx2_store_finish) X(dstx2_store_destroy) X(dstx2_store_get_link_statistics)              \
    X(dstx2_store_get_operation_statistics) X(dstx2_retrieve_create) X(dstx2_retrieve_start)     \
    X(dstx2_retrieve_seek) X(dstx2_retrieve_buffer) X(dstx2_retrieve_finish)                     \
    X(dstx2_retrieve_destroy)
    PGNDSTX_CALLS(PGNDSTX_CALL)
#undef PGNDSTX_CALL
};

// The table in use. Thread-safe.
const pgndstx_calls_t &pgndstx_calls();
// Installs `calls` (kept by pointer; null goes back to the default table). Only while no
// file uses the IO path.
void pgndstx_set_calls(const pgndstx_calls_t *calls);
// Names of the table's null entries, comma-separated; empty when the table is complete.
std::string pgndstx_calls_missing(const pgndstx_calls_t &calls);

// Makes one interface call `fn`(message out) -> status. Timed (pgndstx_timed_call under
// `call_name`) when `file` is given; a failure is logged with `text` through
// pgndstx_error_text. The interface's error string is freed in every case. *seconds, when
// given, receives the call's duration.
uint32_t pgndstx_call(pgndstx_alert_state_t *file, const char *call_name, const pgndstx_call_site_t &site,
                      const char *text, const std::function<uint32_t(char **)> &fn, double *seconds = nullptr);

// A timed call of table entry `fn` with its arguments (the message argument is added).
#define PGNDSTX_TIMED(file, fn, text, ...)                            \
    pgndstx_call((file), #fn, PGNDSTX_CALL_SITE, (text),             \
                 [&](char **message_) { return pgndstx_calls().fn(__VA_ARGS__, message_); })
// The same, untimed (the connection calls).
#define PGNDSTX_DIRECT(fn, text, ...)                                 \
    pgndstx_call(nullptr, #fn, PGNDSTX_CALL_SITE, (text),            \
                 [&](char **message_) { return pgndstx_calls().fn(__VA_ARGS__, message_); })

// ---- Connection settings ----------------------------------------------------------------------

// The password of the storage server's password credentials (from the credentials file);
// kept in memory only, wiped when replaced. Thread-safe.
void pgndstx_set_storage_password(const std::string &password);
// Milliseconds between connect attempts while the server is at its connection limit (10000;
// tests shorten it).
void pgndstx_set_busy_retry_sleep_ms(uint32_t ms);

// Reuse of storage connections: the close of a file whose storage calls all succeeded keeps its
// connection (authenticated, the store opened, its session still started unless each BLOB has
// a session of its own) for a later open of the same server, server identifier and credentials,
// up to `limit` idle connections for at most `idle_seconds` each. An open that takes one with
// its session finished starts the session, a round trip that proves the server still serves it,
// and connects anew when that fails; one whose session goes on is taken unproven (see
// pgndstx_info_t::unproven). 0 (the default) turns reuse off and ends every idle connection. Thread-safe; the storage interface must stay
// initialised until reuse is off again.
void pgndstx_set_connection_reuse(uint32_t limit, uint32_t idle_seconds = 20);
// Idle connections kept now.
size_t pgndstx_idle_connections();

inline constexpr int PGNDSTX_STORAGE_PORT = 1062;

// Open-file flags of the storage path (bits of the MI_OPEN_FILE_V2 reply and those the open adds).
inline constexpr uint32_t PGN_OPEN_ENCRYPTED = 0x02;
inline constexpr uint32_t PGN_OPEN_SHA_AES = 0x04;
inline constexpr uint32_t PGN_OPEN_SHA256_AES256 = 0x08;
inline constexpr uint32_t PGN_OPEN_TLS = 0x20;
inline constexpr uint32_t PGN_OPEN_OPERATION_STATS = 0x40;
inline constexpr uint32_t PGN_OPEN_ACCELERATOR_STATS = 0x200;
inline constexpr uint32_t PGN_OPEN_OST_SERVER = 0x400;

inline constexpr uint32_t PGN_IO_PATH_DSTX = 16;

// ---- Tags, tag cache, storage record ----------------------------------------------------------

// One BLOB tag in the interface's layout: a length byte and that many bytes.
class pgndstx_tag_t {
 public:
    pgndstx_tag_t() = default;
    pgndstx_tag_t(const pgndstx_tag_t &other) { *this = other; }
    pgndstx_tag_t &operator=(const pgndstx_tag_t &other);
    bool operator==(const pgndstx_tag_t &other) const;

    // Copies a tag in the interface's layout.
    void assign(const uint8_t *tag);
    void clear() { bytes()[0] = 0; }
    uint8_t length() const { return data()[0]; }
    bool empty() const { return length() == 0; }
    const uint8_t *data() const { return heap_ ? heap_.get() : inline_; }
    const dstx_tag *as_dstx() const { return reinterpret_cast<const dstx_tag *>(data()); }

 private:
    uint8_t *bytes() { return heap_ ? heap_.get() : inline_; }
    uint8_t inline_[17] = {};            // up to 16 tag bytes
    std::unique_ptr<uint8_t[]> heap_;    // longer tags: length + 1 bytes
};

// The last extent learnt from the appliance, from the image offset that was asked for.
struct pgndstx_tag_cache_t {
    uint64_t image_start = 0;
    uint64_t blob_offset = 0;
    uint64_t length = 0;
    pgndstx_tag_t tag;  // empty for a sparse extent
    bool valid() const { return !tag.empty() || length != 0; }
};

// Drops the entry when [start, start + length) reaches it (length > 0, no overflow, the
// entry's image start below the range's end).
void pgndstx_tag_cache_invalidate(pgndstx_tag_cache_t *cache, uint64_t start, uint64_t length);

// Extents a file keeps besides its tag cache: reads that hop between BLOBs ask the appliance
// once per extent piece, not once per hop.
inline constexpr size_t PGNDSTX_EXTENT_MAP_SIZE = 64;

// One open file's storage connection.
struct pgndstx_info_t {
    explicit pgndstx_info_t(uint64_t max_blob) : max_blob_size(max_blob) {}
    ~pgndstx_info_t();
    pgndstx_info_t(const pgndstx_info_t &) = delete;
    pgndstx_info_t &operator=(const pgndstx_info_t &) = delete;

    int32_t security_method = 0;
    uint64_t max_blob_size;
    dstx_handle *handle = nullptr;
    int32_t tag_length = 0;
    bool session_started = false;
    dstx_session *session = nullptr;
    dstx_store *store = nullptr;
    dstx_retrieve *retrieve = nullptr;
    pgndstx_tag_t retrieve_tag;
    std::mutex read_lock;  // held for the whole of one read
    pgndstx_tag_cache_t tag_cache;
    std::vector<pgndstx_tag_cache_t> extents;  // learnt from the appliance, newest first
    uint64_t bytes_in_blob = 0;
    uint64_t blob_end_offset = 0;  // image offset just past the current BLOB
    dstx_credential *credential = nullptr;
    // A kept connection taken with its session going on and not used since: the server may have
    // gone away meanwhile, which shows only at the first answer the BLOB's store waits for (its
    // tag). Until a BLOB is tagged, a small BLOB's bytes are kept (replay) to be stored again
    // over a new connection; before a larger one the connection is proven first.
    bool unproven = false;
    std::vector<uint8_t> replay;
    bool replay_whole = false;  // replay holds every byte of the open BLOB
};

// Bytes of a BLOB kept for storing again while its connection is unproven.
inline constexpr uint64_t PGNDSTX_REPLAY_LIMIT = 1 << 20;

// The fields of an open file the IO path reads and owns (part of the file object, zeroed at
// creation). The alert fields come first.
// The tag cache's invalidation applied to the tag cache and to every kept extent.
void pgndstx_extents_invalidate(pgndstx_info_t *info, uint64_t start, uint64_t length);

struct pgndstx_file_t : pgndstx_alert_state_t {
    uint64_t space_credit = 0;       // bytes that may be written before the next MI_CHECK_SPACE
    // When set, the space granted is shared with the context's other files (and space_credit
    // is not used); it outlives the file.
    pgn::Context::SharedSpace *shared_space = nullptr;
    uint64_t ingest_data_bytes = 0;  // since the last extent message
    uint64_t close_latency_ms = 0;   // store tag, store buffer and retrieve buffer time
    uint64_t link_stats[4] = {};     // virtual sent, virtual received, actual sent, actual received
    uint64_t operation_stats[3] = {};  // input, unique before and after compression
    uint64_t ingest_synth_bytes = 0, data_extents = 0, synth_extents = 0;
    uint64_t written_bytes = 0, included_bytes = 0;
    double written_seconds = 0, included_seconds = 0, storage_seconds = 0;
    uint32_t io_path_kind = 0;
    std::string image_name;
    std::string path;                 // for the log
    std::unique_ptr<pgndstx_info_t> dstx;  // the storage record; empty while none
    // MI status of the first bytes lost after their write was reported done (a failed BLOB
    // or extent message); kept so that the file's next flush, fsync and close report it.
    // After such a loss the file is kept at what was stored: nothing is stored at or past the
    // lowest lost offset any more (UINT64_MAX: no loss), so that no later store leaves the lost
    // range a hole that reads back as zeros. Both set by the storing thread, read by the
    // file's owner beside a background store.
    std::atomic<int32_t> lost_status{0};
    std::atomic<uint64_t> kept_end{UINT64_MAX};
    // A busy server is retried for DATA_CONNECTION_BUSY_TIMEOUT seconds; a connection the file
    // can do without (the read-ahead's second) gives up at once instead.
    bool busy_retry = true;
};

// ---- Connections and sessions -----------------------------------------------------------------

// Creates the storage record (IO path kind 16, security method from the open flags) and
// connects. Returns the connect's MI status (EACCES when no storage password is configured);
// after a failure the record stays, emptied, for pgndstx_finalize_gp. A record present
// already is an assertion.
int32_t pgndstx_initialize_gp(pgndstx_file_t *file, uint64_t max_blob_size);
// Credential, handle, connect with busy retry, open, session, tag length; on failure
// everything made is destroyed. MI status.
int32_t pgndstx_connect_new_session_gp(pgndstx_file_t *file);
// dstx2_connect while the server answers busy, every busy-retry sleep, until
// DATA_CONNECTION_BUSY_TIMEOUT seconds have passed. Interface status.
// Without `retry_busy`, a busy answer is returned at once.
uint32_t handle_dstx_connect_retry(dstx_handle *handle, bool use_flag, bool retry_busy = true);
uint32_t start_dstx_session(pgndstx_file_t *file);
uint32_t finish_dstx_session(pgndstx_file_t *file);
// Closes an open BLOB (its MI status is the result), finishes a retrieve, then tears down
// session, handle and credential; teardown failures are only logged.
int32_t pgndstx_disconnect_gp(pgndstx_file_t *file);
// Deletes the record; a store context or session still present is an assertion.
void pgndstx_finalize_gp(pgndstx_file_t *file);
// The record's connection was lost (no store open; a retrieve is finished): it is ended, with the idle
// connections kept for the same server (they date from before the loss too), and a new one is
// made, its session not started. MI status.
int32_t pgndstx_reconnect_gp(pgndstx_file_t *file);

// ---- Writing BLOBs ----------------------------------------------------------------------------

// Reserves n bytes: sends MI_CHECK_SPACE as often as the credit needs (each grant adds one
// maximum BLOB size). The credit is the file's own, or with shared_space the context's, whose
// grants the files draw from for a second after each (pgndstx_set_shared_space_ms). 0 or
// -ENOSPC.
int pgndstx_check_space(pgndstx_file_t *file, uint64_t n);
// How long after a grant other files may draw from it (1000 ms; tests change it).
void pgndstx_set_shared_space_ms(int64_t ms);
// Stores n bytes at image offset o into the file's current BLOB (closing it first when o does
// not continue it, and whenever it fills). MI status; *written counts the bytes stored. A
// failed dstx2_store_buffer abandons the BLOB: nothing of it is recorded.
// A write that reaches the kept end (see pgndstx_file_t::kept_end) stores nothing and returns
// the loss's status.
int32_t pgndstx_write_gp(pgndstx_file_t *file, const void *data, uint64_t n, uint64_t o,
                         uint64_t *written);
// The MI status a write of n bytes at o is refused with because the file is kept at what was
// stored before a loss; 0 when it may be stored. Thread-safe.
int32_t pgndstx_kept_refusal(const pgndstx_file_t *file, uint64_t o, uint64_t n);
// Closes the open BLOB: tag, hold, statistics, finish, then the extent, or a drop of the held
// tag when the store or session could not be finished. MI status. REQUIRES: a store open.
int32_t finish_blob_in_image_gp(pgndstx_file_t *file);
uint32_t start_dstx_store(pgndstx_file_t *file);
uint32_t finish_dstx_store(pgndstx_file_t *file);
int32_t set_extent(pgndstx_file_t *file, uint64_t image_offset, const uint8_t *tag, uint64_t length);
int32_t manage_tag(pgndstx_file_t *file, const uint8_t *tag, uint32_t message);

// ---- Reading ----------------------------------------------------------------------------------

// Reads up to n bytes at image offset o into `buffer`; *read counts them. Only a zero-length
// extent ends a read short; a BLOB holding fewer bytes than its extent claims is EIO. MI
// status. REQUIRES: no store open.
int32_t pgndstx_read_gp(pgndstx_file_t *file, void *buffer, uint64_t n, uint64_t o, uint64_t *read);
// The extent piece at o from the tag cache or the appliance; *tag points into the cache.
int32_t get_extent(pgndstx_file_t *file, uint64_t o, const pgndstx_tag_t **tag, uint64_t *blob_offset,
                   uint64_t *available);
uint32_t start_dstx_retrieve(pgndstx_file_t *file, const pgndstx_tag_t &tag);
void finish_dstx_retrieve(pgndstx_file_t *file);
