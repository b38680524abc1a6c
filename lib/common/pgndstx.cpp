// Timed storage calls, admin alerts, the status table, the call table, tags, and the life of
// a file's storage connection and session.
#include "pgndstx.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"

namespace {

// One translation pair: a storage interface status and the MI status reported in its place.
struct StatusRow {
    uint32_t status;
    int32_t mi;
};

// Several interface statuses may share one MI status, so the mapping can't be turned back. The
// search runs from the top and takes the first match, so a status should have one row only.
constexpr StatusRow kStatusTable[] = {
    {0, MI_STS_EOK},
    {21902541, MI_STS_ENOSPC},      // out of disk space accessing file
    {56033408, MI_STS_ENOSPC},      // DSTX is full
    {115654376, MI_STS_ENOSPC},     // out of disk space: the server's volume is full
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
// Reaching the limit does not stop the alerts; they go on with this type instead, so the server
// can tell them apart.
constexpr uint32_t kAlertTypeAfterLimit = 9;

}  // namespace

// Walks the table row by row. For example, 229336895 (busy) gives MI_STS_ECONNECT.
int32_t pgndstx_status_to_mi(uint32_t status) {
    for (const auto &row : kStatusTable) {
        if (row.status == status) return row.mi;
    }
    // A status without a row is still an error to the caller, never MI_STS_EOK, because 0 has a
    // row of its own.
    return MI_STS_EINTERNAL;
}

// Runs the call on the caller's thread and waits for it, so a slow call is reported only after it
// has returned, never while it hangs. The call hands back its results through what it captures.
void pgndstx_timed_call(pgndstx_alert_state_t *file, const char *call_name,
                        const pgndstx_call_site_t &site, const std::function<void()> &call) {
    COM_ASSERT(static_cast<bool>(call), "timed call %s without a function", call_name);
    const auto start = std::chrono::steady_clock::now();
    call();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The comparison uses the fractional time, while the report drops the fraction: with a limit
    // of 30, a call of 30.9 seconds is reported as 30 and one of 29.9 not at all. A setting of 0
    // reports each timed call. The conversion to unsigned turns a negative setting into a huge
    // limit, which in practice switches the reports off.
    if (seconds >= double(unsigned(pgn_settings().admin_alert_time))) {
        const std::string text =
            com_format("%s:%d, %s(): %s", site.file, int(site.line), site.function, call_name);
        process_admin_alert(uint32_t(seconds), file, text.c_str());
    }
}

// Sends the alert to the server only when the file was opened with alerts on; the warning in the
// log at the end is written either way. A failed send is logged and does not reach the caller, so
// an alert can't make the storage call it reports fail.
void process_admin_alert(uint32_t seconds, pgndstx_alert_state_t *file, const char *text) {
    if (file->open_flags & PGN_OPEN_ADMIN_ALERTS) {
        char *buffer = static_cast<char *>(std::calloc(1, 1024));
        if (buffer == nullptr) {
            PGN_LOG(PGN_LOG_ERROR, "malloc failed in %s\n", "process_admin_alert");
        } else {
            // Text beyond 1023 characters is cut off; the buffer stays terminated.
            std::snprintf(buffer, 1024, "%s", text);
            // With a limit of 3, alerts_sent is 0, 1 and 2 for the first three alerts, which get
            // the normal type; the fourth sees 3 >= 3 and gets the other one.
            const bool over = file->alerts_sent >= unsigned(pgn_settings().admin_alert_limit);
            mi_admin_alert_req_t req{file->server_handle, uint64_t(getpid()), seconds, buffer,
                                     over ? kAlertTypeAfterLimit : kAlertType};
            // Zeroed so that mi_free_reply below gets a defined reply even when the request
            // failed.
            mi_status_reply_t reply{};
            const int rc = miSendRequest(file->session, MI_ADMIN_ALERT, &req, &reply);
            if (rc != 0) {
                PGN_LOG(PGN_LOG_ERROR, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
            } else if (reply.status == MI_STS_EADMINALERTDISABLED) {
                PGN_LOG(PGN_LOG_INFO, "OST admin alerts for DSTX transport disabled on server\n");
                // Clearing the flag stops further requests for this file, as the server would turn
                // them down too.
                file->open_flags &= ~PGN_OPEN_ADMIN_ALERTS;
            } else {
                // Counts only the alerts that were sent and not answered as disabled, so failed
                // sends don't use up the limit.
                file->alerts_sent++;
            }
            mi_free_reply(MI_ADMIN_ALERT, &reply);
            // The request points at the buffer, so it is freed only after the request is done.
            std::free(buffer);
        }
    }
    PGN_LOG(PGN_LOG_WARNING, "%s is slow, took %u seconds\n", text, seconds);
}

// Logs under the file and line of the call site passed in, not of this function. The status is
// printed in hexadecimal while the status table holds decimal numbers: busy, 229336895, appears as
// 0xDAB673F.
void pgndstx_log_error_line(const pgndstx_call_site_t &site, uint32_t status, const char *status_text,
                            const char *error_string, const char *message) {
    pgn_log(PGN_LOG_ERROR, site.file, int(site.line), pgn_log_default(), "%s: 0x%X [%s]: %s\n", message,
            status, status_text, error_string != nullptr ? error_string : "");
}

// ---- Interface calls --------------------------------------------------------------------------

namespace {

// The interface library's functions as the running program has them. The daemon links the
// library, so a lookup in the program's global scope finds them without loading anything;
// functions a library build lacks stay null (see pgndstx_calls_missing).
pgndstx_calls_t resolve_default_calls() {
    pgndstx_calls_t calls{};
// Expanded once for each name in PGNDSTX_CALLS, so the member name and the symbol looked up can't
// drift apart. A function added to that list is resolved here and checked in pgndstx_calls_missing
// without further edits.
#define PGNDSTX_RESOLVE(name) \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(RTLD_DEFAULT, #name));
    PGNDSTX_CALLS(PGNDSTX_RESOLVE)
#undef PGNDSTX_RESOLVE
    return calls;
}

// Null means that the functions found by dlsym are used.
std::atomic<const pgndstx_calls_t *> g_calls{nullptr};

}  // namespace

// A table set with pgndstx_set_calls takes precedence. The default lookup runs once, at the first
// call that finds no such table, and the language makes that initialization thread-safe.
const pgndstx_calls_t &pgndstx_calls() {
    if (const pgndstx_calls_t *calls = g_calls.load(std::memory_order_acquire)) return *calls;
    static const pgndstx_calls_t defaults = resolve_default_calls();
    return defaults;
}

// Stores the pointer only, so the table must outlive each use of it. Null goes back to the default
// functions. The release store pairs with the acquire load in pgndstx_calls, so a reader that sees
// the pointer also sees the filled table.
void pgndstx_set_calls(const pgndstx_calls_t *calls) { g_calls.store(calls, std::memory_order_release); }

// Gives all the null members as one list such as "a, b", so a single log line names everything
// that is lacking. An empty string means the table is complete.
std::string pgndstx_calls_missing(const pgndstx_calls_t &calls) {
    std::string missing;
#define PGNDSTX_CHECK(name)                        \
    if (calls.name == nullptr) {                   \
        if (!missing.empty()) missing += ", ";     \
        missing += #name;                          \
    }
    PGNDSTX_CALLS(PGNDSTX_CHECK)
#undef PGNDSTX_CHECK
    return missing;
}

// The common path of an interface call: runs it, logs a failure, frees the interface's error
// string and hands back the status. With a file, the call is also timed for admin alerts and a
// failure is counted against its connection; with a null file, neither happens.
uint32_t pgndstx_call(pgndstx_alert_state_t *file, const char *call_name, const pgndstx_call_site_t &site,
                      const char *text, const std::function<uint32_t(char **)> &fn, double *seconds) {
    char *message = nullptr;
    uint32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (file != nullptr) {
        // The timed call takes a function without a result, so the status and the message come
        // back through the captured variables.
        pgndstx_timed_call(file, call_name, site, [&] { status = fn(&message); });
    } else {
        status = fn(&message);
    }
    // Taken after pgndstx_timed_call has returned, so for a slow call the figure includes the time
    // spent sending the admin alert.
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        pgndstx_error_text(site, status, message, "%s", text);
        // A count above zero keeps pgndstx_disconnect_gp from putting this connection on the idle
        // list.
        if (file != nullptr) file->storage_failures++;
    }
    // Freed only after the error text has been written from it, and checked apart from the status,
    // so that a message that comes with status 0 is freed as well.
    if (message != nullptr) pgndstx_calls().dstx2_free_error_string(message);
    return status;
}

// ---- Tags -------------------------------------------------------------------------------------

pgndstx_tag_t &pgndstx_tag_t::operator=(const pgndstx_tag_t &other) {
    // The check for self-assignment is needed because assign copies with memcpy, which does not
    // allow overlapping memory.
    if (this != &other) assign(other.data());
    return *this;
}

// The first byte holds the tag's length and the tag follows it, so a tag of 20 bytes takes 21. The
// caller must supply that many readable bytes.
void pgndstx_tag_t::assign(const uint8_t *tag) {
    const uint8_t n = tag[0];
    if (n != length()) {
        // The storage changes only when the length does.
        if (n > sizeof inline_ - 1) {
            heap_ = std::make_unique<uint8_t[]>(size_t(n) + 1);
        } else {
            heap_.reset();
        }
    }
    // Copying the length byte along with the tag is what makes length() report the new length from
    // here on.
    std::memcpy(bytes(), tag, size_t(n) + 1);
}

bool pgndstx_tag_t::operator==(const pgndstx_tag_t &other) const {
    // The lengths are compared first, so memcmp never reads past the end of the shorter tag.
    return length() == other.length() && std::memcmp(data(), other.data(), size_t(length()) + 1) == 0;
}

// Drops the cached tag when its extent begins before the end of the changed range. The test looks
// at image_start alone: for a range from 100 of length 50, an entry at 149 goes and one at 150
// stays, while an entry at 0 goes wherever it ends.
void pgndstx_tag_cache_invalidate(pgndstx_tag_cache_t *cache, uint64_t start, uint64_t length) {
    // An empty range changes nothing, and the second test keeps start + length from wrapping
    // around to a small number.
    if (length == 0 || start > UINT64_MAX - length) return;
    if (cache->image_start < start + length) {
        cache->length = 0;
        cache->tag.clear();
    }
}

// Applies the same rule to the single cached tag and to the list of extents, so that the two don't
// disagree about what is still valid. The range is checked again here because the first call
// returns nothing about it.
void pgndstx_extents_invalidate(pgndstx_info_t *info, uint64_t start, uint64_t length) {
    pgndstx_tag_cache_invalidate(&info->tag_cache, start, length);
    if (length == 0 || start > UINT64_MAX - length) return;
    std::erase_if(info->extents, [&](const pgndstx_tag_cache_t &e) { return e.image_start < start + length; });
}

// ---- Connections and sessions -----------------------------------------------------------------

namespace {

// Published, so never a real installation's secret: used only when the configuration asks
// for them to talk to an existing server.
constexpr const char *kBuiltinAesPassword = "7A7CD306676F284F3D4C660A563B582D";
// Taken for each password method other than SHA256-AES256, including the one without encryption.
constexpr const char *kBuiltinPlainPassword = "lanterns";

// Guards the password and also g_password_generation, which is declared further down, so that the
// two change together.
std::mutex g_password_mutex;
std::string g_storage_password;
// Atomic because it can be set while another thread is in the connect retry loop, which reads it
// anew before each sleep.
std::atomic<uint32_t> g_busy_sleep_ms{10000};

// clear() alone would leave the characters in memory, and a plain memset before it could be
// optimized away; OPENSSL_cleanse is made not to be.
void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The security method the file's open flags ask for. A file of a TLS MI session always gets a
// TLS storage connection: reply bits cannot choose a weaker one.
int32_t security_method_of(uint32_t flags, bool tls_session) {
    // PGN_OPEN_ENCRYPTED is the main switch: without it, and without a TLS session, the flags
    // naming a method are ignored.
    if ((flags & PGN_OPEN_ENCRYPTED) == 0 && !tls_session) return DSTX2_SECURITY_SHA_NONE;
    if (tls_session) return DSTX2_SECURITY_TLS_SHA256_AES256;
    // The first flag that matches wins, so with several set the order of these tests decides.
    if (flags & PGN_OPEN_SHA_AES) return DSTX2_SECURITY_SHA_AES;
    if (flags & PGN_OPEN_SHA256_AES256) return DSTX2_SECURITY_SHA256_AES256;
    if (flags & PGN_OPEN_TLS) return DSTX2_SECURITY_TLS_SHA256_AES256;
    PGN_LOG(PGN_LOG_WARNING, "Invalid encryption type, setting it to default SHA256-AES256\n");
    return DSTX2_SECURITY_SHA256_AES256;
}

// The identifier depends on both the kind of server and whether the connection is encrypted. It is
// also part of the connection key, so connections with different identifiers are never exchanged
// for one another.
const char *server_id_of(int32_t method, uint32_t flags) {
    const bool ost = (flags & PGN_OPEN_OST_SERVER) != 0;
    if (method == DSTX2_SECURITY_SHA_NONE) return ost ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
    return ost ? "ost" : "hybrid-dedupe";
}

bool file_exists(const std::string &path) {
    // A stat that fails for whatever reason counts as absent, and a directory of that name counts
    // as present.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A clock that does not jump when the system time is set, so the connect timeout keeps its length.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The credential of the file's security method. Interface status; EACCES (as a plain number
// in *mi) when no password is configured.
uint32_t create_credential(pgndstx_file_t *file, int32_t *mi) {
    pgndstx_info_t *info = file->dstx.get();
    if (info->security_method == DSTX2_SECURITY_TLS_SHA256_AES256) {
        const std::string dir = ost_mi_get_tls_dir(file->session);
        const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem";
        const std::string crl = dir + "/crl.pem";
        // The revocation list is optional: without the file, null is passed in place of its path.
        const char *crl_file = file_exists(crl) ? crl.c_str() : nullptr;
        return PGNDSTX_DIRECT(dstx2_credential_create_certificate_files,
                              "DSTX Invalid certificate material is provided.", info->security_method,
                              int32_t(DSTX2_CERTIFICATE_FORMAT_PEM), ca.c_str(), cert.c_str(), key.c_str(),
                              crl_file, uint64_t(0), &info->credential);
    }
    std::string password;
    if (pgn_settings().storage_builtin_passwords != 0) {
        password = info->security_method == DSTX2_SECURITY_SHA256_AES256 ? kBuiltinAesPassword
                                                                           : kBuiltinPlainPassword;
    } else {
        // The password is copied under the lock, so the interface call below runs without it and a
        // password change does not have to wait.
        std::lock_guard<std::mutex> lock(g_password_mutex);
        password = g_storage_password;
    }
    if (password.empty()) {
        PGN_LOG(PGN_LOG_ERROR,
                "No storage password configured for '%s': set storage_password in the credentials "
                "file\n",
                file->path.c_str());
        *mi = EACCES;
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    const uint32_t status = PGNDSTX_DIRECT(dstx2_credential_create_password, "DSTX credential object creation failed.",
                                           info->security_method, password.c_str(), uint64_t(0), &info->credential);
    // Wiped after both success and failure; the credential object is all that is needed from here
    // on.
    wipe(password);
    return status;
}

// ---- Idle connections ----

// A connection kept between opens: authenticated, the store opened, its session started or
// finished.
struct IdleConnection {
    // Built by connection_key; a connection is reused only when the whole string is equal.
    std::string key;
    // These three are plain pointers, so a copy of the struct shares them. Just one holder may own
    // them at a time: the idle list, a file's record, or the function about to end them.
    dstx_credential *credential;
    dstx_handle *handle;
    dstx_session *session;
    bool session_started;
    int32_t tag_length;
    // When the connection was put on the list; its age against g_idle_time is counted from here.
    std::chrono::steady_clock::time_point since;
};

// Guards the list, its limit and its idle time. Interface calls are made after it is released,
// since they may wait on the network and would hold up other opens and closes.
std::mutex g_idle_mutex;
std::vector<IdleConnection> g_idle;  // oldest first
// 0 turns reuse off: nothing is taken from the list or added to it.
uint32_t g_idle_limit = 0;
std::chrono::seconds g_idle_time{20};
uint64_t g_password_generation = 0;  // connections made with an older password are not reused

// Takes the connection apart in the reverse order of its making: session, connection, handle, then
// the credential the handle was created with. A step that fails does not stop the later ones. The
// caller must have removed the entry from the list first.
void end_idle(IdleConnection &c) {
    if (c.session_started)
        PGNDSTX_DIRECT(dstx2_session_finish, "DSTX session finish failed.", c.session, uint64_t(0));
    PGNDSTX_DIRECT(dstx2_session_destroy, "DSTX session destroy failed.", c.session, uint64_t(0));
    PGNDSTX_DIRECT(dstx2_disconnect, "DSTX connection disconnect failed.", c.handle, uint64_t(0));
    PGNDSTX_DIRECT(dstx2_handle_destroy, "DSTX connection destroy failed.", c.handle, uint64_t(0));
    PGNDSTX_DIRECT(dstx2_credential_destroy, "DSTX credential object destroy failed.", c.credential, uint64_t(0));
}

// What a reused connection must share with a new one: server, identifier, security, and the
// credentials it was made with.
std::string connection_key(const pgndstx_file_t *file, const std::string &host, const char *server_id) {
    const int32_t method = file->dstx->security_method;
    // Line breaks separate the parts, so that the end of one can't run into the start of the next
    // and make two different connections look equal.
    std::string key = host + '\n' + server_id + '\n' + std::to_string(method) + '\n';
    if (method == DSTX2_SECURITY_TLS_SHA256_AES256) {
        key += ost_mi_get_tls_dir(file->session);
    } else {
        std::lock_guard<std::mutex> lock(g_password_mutex);
        // Setting a new password raises the generation, so a key that ended in 0/0 now ends in 1/0
        // and the connections made before no longer match.
        key += std::to_string(g_password_generation) + '/' + std::to_string(pgn_settings().storage_builtin_passwords);
    }
    return key;
}

// Takes the newest idle connection for `key` into the record and starts its session, which
// proves the server still serves it (a round trip); a connection that fails is ended and the
// next one tried. False when none is left.
bool take_idle(pgndstx_file_t *file, const std::string &key) {
    pgndstx_info_t *info = file->dstx.get();
    for (;;) {
        IdleConnection c{};
        {
            std::lock_guard<std::mutex> lock(g_idle_mutex);
            if (g_idle_limit == 0) return false;
            // Searching from the back finds the newest entry, the one the server is least likely
            // to have dropped.
            auto it = std::find_if(g_idle.rbegin(), g_idle.rend(), [&](const IdleConnection &i) { return i.key == key; });
            if (it == g_idle.rend()) return false;
            // Copied and removed under one lock, so two files opened at once can't take the same
            // connection.
            c = *it;
            // The base of a reverse iterator lies one element past the one it refers to. For the
            // entry at index 2, it.base() is index 3 and std::next(it).base() is index 2, the one
            // to erase.
            g_idle.erase(std::next(it).base());
        }
        // An entry that is too old skips this block and is ended below without touching the
        // record; the loop then looks for another.
        if (std::chrono::steady_clock::now() - c.since <= g_idle_time) {
            info->credential = c.credential;
            info->handle = c.handle;
            info->session = c.session;
            info->tag_length = c.tag_length;
            // A failed session start counts as a storage failure of the file. The count is put
            // back afterwards, or the file's next connection could not be kept when it closes.
            const uint32_t failures = file->storage_failures;
            if (c.session_started) {
                // The session goes on from the last file, unchecked: the file's first store start
                // proves the connection (pgndstx_write_gp connects anew when it fails).
                info->session_started = true;
                // Tells later code that the connection has not answered since it was idle;
                // pgndstx_reconnect_gp reads it to log the loss.
                info->unproven = true;
                return true;
            }
            if (start_dstx_session(file) == 0) return true;
            file->storage_failures = failures;  // the new connection starts clean
            // end_idle destroys these objects just below, so the record must let go of them or
            // they would be destroyed a second time.
            info->credential = nullptr;
            info->handle = nullptr;
            info->session = nullptr;
            PGN_LOG(PGN_LOG_WARNING, "Idle storage connection lost; connecting anew.\n");
        }
        end_idle(c);
    }
}

// Keeps the record's connection (session finished) for a later open, ending the oldest idle
// ones beyond the limit and those idle too long. False when reuse is off.
bool keep_idle(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    // A connection that was only partly set up is left for release_connection to take apart.
    if (info->handle == nullptr || info->credential == nullptr || info->session == nullptr) return false;
    const std::string key =
        connection_key(file, ost_mi_get_server_addr(file->session), server_id_of(info->security_method, file->open_flags));
    std::vector<IdleConnection> ended;
    {
        std::lock_guard<std::mutex> lock(g_idle_mutex);
        if (g_idle_limit == 0) return false;
        const auto now = std::chrono::steady_clock::now();
        // Added before the pruning, so the new connection counts toward the limit. Its age is zero
        // and it is last in line, so with a limit of at least 1 it is never the one dropped.
        g_idle.push_back({key, info->credential, info->handle, info->session, info->session_started, info->tag_length,
                          now});
        for (auto it = g_idle.begin(); it != g_idle.end();) {
            // The size is read anew at each step. With a limit of 2 and a third entry just added,
            // the oldest is dropped at size 3; the next sees size 2 and stays unless it is too
            // old.
            if (g_idle.size() > g_idle_limit || now - it->since > g_idle_time) {
                ended.push_back(*it);
                it = g_idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IdleConnection &c : ended) end_idle(c);
    // The list owns the objects now and another open may already be using them, so the record must
    // forget them.
    info->credential = nullptr;
    info->handle = nullptr;
    info->session = nullptr;
    info->session_started = false;
    return true;
}

// Ends the idle connections kept under `key`.
void end_idle_of(const std::string &key) {
    std::vector<IdleConnection> ended;
    {
        std::lock_guard<std::mutex> lock(g_idle_mutex);
        for (auto it = g_idle.begin(); it != g_idle.end();) {
            if (it->key == key) {
                ended.push_back(*it);
                it = g_idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IdleConnection &c : ended) end_idle(c);
}

}  // namespace

// A limit of 0 ends all the idle connections and turns reuse off. A shorter idle time ends nothing
// here; it takes effect when a connection is next taken or kept.
void pgndstx_set_connection_reuse(uint32_t limit, uint32_t idle_seconds) {
    std::vector<IdleConnection> ended;
    {
        std::lock_guard<std::mutex> lock(g_idle_mutex);
        g_idle_limit = limit;
        g_idle_time = std::chrono::seconds(idle_seconds);
        while (g_idle.size() > limit) {
            // The front is the oldest entry, so the newest ones survive a lower limit.
            ended.push_back(g_idle.front());
            g_idle.erase(g_idle.begin());
        }
    }
    for (IdleConnection &c : ended) end_idle(c);
}

size_t pgndstx_idle_connections() {
    std::lock_guard<std::mutex> lock(g_idle_mutex);
    return g_idle.size();
}

// Idle connections made with the old password are not ended here. Their keys no longer match, so
// they wait on the list until the limit or their age removes them.
void pgndstx_set_storage_password(const std::string &password) {
    std::lock_guard<std::mutex> lock(g_password_mutex);
    // Wiped before the assignment, which may move the string to new storage and release the old
    // characters as they are.
    wipe(g_storage_password);
    g_storage_password = password;
    g_password_generation++;
}

void pgndstx_set_busy_retry_sleep_ms(uint32_t ms) { g_busy_sleep_ms = ms; }

// The record does not close anything itself. pgndstx_disconnect_gp must have run first, or a
// failed connect must have cleaned up after itself.
pgndstx_info_t::~pgndstx_info_t() {
    COM_ASSERT(store == nullptr, "storage record deleted with a store open");
    COM_ASSERT(session == nullptr, "storage record deleted with a session");
}

// Creates the record and connects it. When connecting fails the record stays with the file,
// without a connection, and pgndstx_finalize_gp must remove it before this can be called again.
int32_t pgndstx_initialize_gp(pgndstx_file_t *file, uint64_t max_blob_size) {
    file->io_path_kind = PGN_IO_PATH_DSTX;
    COM_ASSERT(!file->dstx, "storage record exists already");
    file->dstx = std::make_unique<pgndstx_info_t>(max_blob_size);
    // Chosen before connecting because the credential, the server identifier and the connection
    // key all depend on it.
    file->dstx->security_method =
        security_method_of(file->open_flags, !ost_mi_get_tls_dir(file->session).empty());
    const int32_t rc = pgndstx_connect_new_session_gp(file);
    if (rc != 0) PGN_LOG(PGN_LOG_ERROR, "Failed to connect new session: %s\n", pgn_error_text(rc));
    return rc;
}

namespace {

// Tears down session, handle and credential; with `keep`, a healthy connection is kept idle
// instead of ended.
void release_connection(pgndstx_file_t *file, bool keep) {
    pgndstx_info_t *info = file->dstx.get();
    // A kept connection keeps its session going unless each BLOB has a session of its own.
    const bool session_goes_on = keep && pgn_settings().storage_session_per_blob == 0;
    // The finish stands on the left of the && so that it runs even when keep is already false. A
    // finish that fails turns keep off, and the connection is ended.
    if (info->session != nullptr && info->session_started && !session_goes_on)
        keep = finish_dstx_session(file) == 0 && keep;
    if (keep && keep_idle(file)) {
        PGN_LOG(PGN_LOG_DEBUG, "Storage connection kept for reuse\n");
        return;
    }
    if (info->session != nullptr && info->session_started) finish_dstx_session(file);  // not kept after all
    if (info->session != nullptr) {
        PGNDSTX_TIMED(file, dstx2_session_destroy, "DSTX session destroy failed.", info->session, uint64_t(0));
        info->session = nullptr;
    }
    // The session goes before the handle it was created on, and the credential last.
    if (info->handle != nullptr) {
        PGNDSTX_DIRECT(dstx2_disconnect, "DSTX connection disconnect failed.", info->handle, uint64_t(0));
        PGNDSTX_DIRECT(dstx2_handle_destroy, "DSTX connection destroy failed.", info->handle, uint64_t(0));
        info->handle = nullptr;
    }
    if (info->credential != nullptr) {
        PGNDSTX_DIRECT(dstx2_credential_destroy, "DSTX credential object destroy failed.", info->credential,
                       uint64_t(0));
        info->credential = nullptr;
    }
}

// Connects the record, with an idle connection when `reuse` finds one. MI status.
int32_t connect_session(pgndstx_file_t *file, bool reuse) {
    pgndstx_info_t *info = file->dstx.get();
    const std::string host = ost_mi_get_server_addr(file->session);
    const char *server_id = server_id_of(info->security_method, file->open_flags);
    if (reuse && take_idle(file, connection_key(file, host, server_id))) {
        PGN_LOG(PGN_LOG_DEBUG, "Reusing the connection to DSTX %s\n", host.c_str());
        return 0;
    }
    // Set only when no password is configured; otherwise the MI status comes from the table.
    int32_t mi = 0;
    uint32_t status = create_credential(file, &mi);
    if (status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "DSTX connection create failed.\n");
    } else {
        status = PGNDSTX_DIRECT(dstx2_handle_create_remote_with_credential, "DSTX connection create failed.",
                                host.c_str(), int32_t(PGNDSTX_STORAGE_PORT), uint32_t(60), server_id,
                                info->credential, uint64_t(0), &info->handle);
    }
    // The time limits of the storage connection, where the configuration departs from
    // the interface's defaults (a minute to connect, reads without an idle limit).
    const pgn_settings_t &settings = pgn_settings();
    const int32_t connect_ms = settings.storage_connect_timeout_ms;
    const int32_t idle_ms = settings.storage_read_idle_timeout_ms;
    // Here -1 means that the option is left alone. A connect timeout of 60000 becomes -1 and is
    // skipped, while 5000 is set; an idle timeout of 0 is skipped as well.
    const std::pair<int32_t, int32_t> limits[] = {
        {DSTX2_SOCKET_OPTION_CONNECT_TIMEOUT, connect_ms == 60000 ? -1 : connect_ms},
        {DSTX2_SOCKET_OPTION_READ_IDLE_TIMEOUT, idle_ms == 0 ? -1 : idle_ms}};
    for (const auto &limit : limits) {
        const int32_t option = limit.first, value = limit.second;
        if (status == 0 && value >= 0)
            status = PGNDSTX_DIRECT(dstx2_handle_set_socket_option, "DSTX connection option failed.", info->handle,
                                    option, value, uint64_t(0));
    }
    // Follows the options, since the connect timeout has to be in place before the connect it
    // limits.
    if (status == 0)
        status = handle_dstx_connect_retry(info->handle, file->io_path_kind == PGN_IO_PATH_DSTX, file->busy_retry);
    if (status == 0)
        status = PGNDSTX_DIRECT(dstx2_open, "DSTX open failed.", info->handle, uint64_t(0));
    if (status == 0)
        status = PGNDSTX_TIMED(file, dstx2_session_create, "DSTX session create failed.", info->handle,
                               uint64_t(0), &info->session);
    if (status == 0)
        status = pgndstx_call(nullptr, "dstx2_get_tag_length", PGNDSTX_CALL_SITE, "DSTX get tag length failed.",
                              [&](char **m) { return pgndstx_calls().dstx2_get_tag_length(info->handle, &info->tag_length, m); });
    // The length of a tag is stored in a single byte, so 255 is the largest that fits, and a tag
    // of length 0 could not identify anything.
    if (status == 0 && (info->tag_length <= 0 || info->tag_length > 255)) {
        PGN_LOG(PGN_LOG_ERROR, "DSTX tag length %d out of range.\n", int(info->tag_length));
        status = DSTX2_STATUS_INTERNAL_ERROR;
    }
    if (status != 0) {
        // A half-made connection is never kept, hence false. It leaves the record without
        // pointers, so a later connect or finalize finds it empty.
        release_connection(file, false);
        PGN_LOG(PGN_LOG_DEBUG, "Disconnected from DSTX\n");
        return mi != 0 ? mi : pgndstx_status_to_mi(status);
    }
    PGN_LOG(PGN_LOG_DEBUG, "Connected to DSTX %s\n", host.c_str());
    return 0;
}

}  // namespace

// Replaces the connection of a file that stays open. The store must be closed already; an open
// retrieve is finished here.
int32_t pgndstx_reconnect_gp(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info != nullptr, "no storage record");
    COM_ASSERT(info->store == nullptr, "reconnect with a store open");
    // Must come before release_connection, because finishing the session asserts that no retrieve
    // is open.
    if (info->retrieve != nullptr) finish_dstx_retrieve(file);
    if (info->unproven) PGN_LOG(PGN_LOG_WARNING, "Idle storage connection lost; connecting anew.\n");
    info->unproven = false;
    release_connection(file, false);
    const std::string host = ost_mi_get_server_addr(file->session);
    // The key is the one this connection was made under, so idle connections to the same server
    // with the same credentials go too. This comes after the release, which does not put the lost
    // connection on the list.
    end_idle_of(connection_key(file, host, server_id_of(info->security_method, file->open_flags)));
    // Reuse is off, so the new connection is one that has just answered.
    const int32_t rc = connect_session(file, false);
    if (rc == 0) file->storage_failures = 0;  // the new connection starts clean
    return rc;
}

int32_t pgndstx_connect_new_session_gp(pgndstx_file_t *file) {
    COM_ASSERT(file->dstx != nullptr, "no storage record");
    // Checked before the first interface call, since calling a member that is null would crash the
    // process.
    const std::string missing = pgndstx_calls_missing(pgndstx_calls());
    if (!missing.empty()) {
        PGN_LOG(PGN_LOG_ERROR, "The storage interface library lacks %s\n", missing.c_str());
        return MI_STS_ENOTSUP;
    }
    return connect_session(file, true);
}

// Retries only the two busy statuses; success and other errors end the loop at once. It works on
// the bare handle and knows no file, so busy attempts are not counted as storage failures.
uint32_t handle_dstx_connect_retry(dstx_handle *handle, bool use_flag, bool retry_busy) {
    const uint64_t flags = use_flag ? 0x10000 : 0;
    const double timeout = double(pgn_settings().data_connection_busy_timeout);
    const double t0 = monotonic_seconds();
    double elapsed = 0;
    int attempts = 0;
    uint32_t status = 0;
    // The elapsed time moves on only after a busy attempt and its sleep. With a timeout of 25
    // seconds, sleeps of 10 and quick replies, attempts start at about 0, 10 and 20 seconds; then
    // 30 exceeds 25 and the loop ends after three. A timeout of 0 still allows one attempt.
    while (elapsed <= timeout) {
        char *message = nullptr;
        status = pgndstx_calls().dstx2_connect(handle, flags, &message);
        const pgndstx_call_site_t site = PGNDSTX_CALL_SITE;
        // Without retry_busy the busy status goes straight back to the caller, which turns it into
        // MI_STS_ECONNECT.
        if ((status == DSTX2_STATUS_NETWORK_BUSY || status == DSTX2_STATUS_BUSY) && !retry_busy) {
            pgndstx_error_text(site, status, message, "DSTX connect: the server is busy; not retried.");
            if (message != nullptr) pgndstx_calls().dstx2_free_error_string(message);
            break;
        }
        if (status == DSTX2_STATUS_NETWORK_BUSY || status == DSTX2_STATUS_BUSY) {
            pgndstx_error_text(site, status, message,
                               status == DSTX2_STATUS_NETWORK_BUSY
                                   ? "DSTX connect exceeded the server's maximum client connections - retrying."
                                   : "DSTX connect exceeded the virtual server's maximum client connections - retrying.");
            if (message != nullptr) pgndstx_calls().dstx2_free_error_string(message);
            // The sleep is not shortened to fit the time left, so the total wait can exceed the
            // timeout by about one sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(g_busy_sleep_ms.load()));
            attempts++;
            elapsed = monotonic_seconds() - t0;
            continue;
        }
        if (status != 0) pgndstx_error_text(site, status, message, "DSTX connect failed.");
        if (message != nullptr) pgndstx_calls().dstx2_free_error_string(message);
        break;
    }
    // The status still holds the last busy reply, so giving up is reported as a failure. The
    // message is null because the interface's text was freed inside the loop.
    if (elapsed > timeout) {
        pgndstx_error_text(PGNDSTX_CALL_SITE, status, nullptr,
                           "DSTX connect timeout of %d seconds reached after %d attempts; giving up.",
                           int(timeout), attempts);
    } else if (status == 0 && attempts > 0) {
        PGN_LOG(PGN_LOG_INFO, "DSTX connect success after %d retries.\n", attempts);
    }
    return status;
}

uint32_t start_dstx_session(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(!info->session_started, "session started already");
    const uint32_t status =
        PGNDSTX_TIMED(file, dstx2_session_start, "DSTX session start failed.", info->session, uint64_t(0));
    // Set on success only, so a session that failed to start is destroyed later without being
    // finished.
    if (status == 0) info->session_started = true;
    return status;
}

// The session object survives and can be started again; only its started state ends. Store and
// retrieve must be closed first.
uint32_t finish_dstx_session(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info->store == nullptr, "session finished with a store open");
    COM_ASSERT(info->retrieve == nullptr, "session finished with a retrieve open");
    COM_ASSERT(info->session != nullptr, "no session");
    COM_ASSERT(info->session_started, "session not started");
    const uint32_t status =
        PGNDSTX_TIMED(file, dstx2_session_finish, "DSTX session finish failed.", info->session, uint64_t(0));
    // Cleared even when the finish failed, so release_connection does not try to finish the same
    // session again.
    info->session_started = false;
    return status;
}

int32_t pgndstx_disconnect_gp(pgndstx_file_t *file) {
    pgndstx_info_t *info = file->dstx.get();
    COM_ASSERT(info != nullptr, "no storage record");
    // An open store is finished first because the session can't be finished around it. Its result
    // is the one returned; failures while taking down the connection are logged but do not change
    // it.
    const int32_t result = info->store != nullptr ? finish_blob_in_image_gp(file) : 0;
    if (info->retrieve != nullptr) finish_dstx_retrieve(file);
    // Only a connection that never failed a call is worth keeping.
    release_connection(file, result == 0 && file->storage_failures == 0);
    PGN_LOG(PGN_LOG_DEBUG, "Disconnected from DSTX\n");
    return result;
}

// Call after pgndstx_disconnect_gp, which leaves the record in place: the record's destructor
// asserts that no store or session is left.
void pgndstx_finalize_gp(pgndstx_file_t *file) {
    COM_ASSERT(file->dstx != nullptr, "no storage record");
    file->dstx.reset();
}
