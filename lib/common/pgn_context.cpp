// The daemon's MI context: storage interface lifecycle, current session and reconnect.
#include "pgn_context.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "com_util.h"
#include "log.h"
#include "mi_comm.h"
#include "pgndstx.h"

namespace pgn {

namespace {

// 256 MiB.
constexpr uint64_t kMaxBlobSize = 268435456;

// Logs a failed lifecycle call and frees its error text.
void log_failure(const StorageApi &api, const pgndstx_call_site_t &site, uint32_t status, char *message,
                 const char *what) {
    // The status text and the interface's own message are logged together; the message may be null
    // and must go back through the same interface that allocated it.
    pgndstx_log_error_line(site, status, api.strerror(status), message, what);
    if (message != nullptr) api.free_error_string(message);
}

}  // namespace

// Throws when the interface does not start. The destructor does not run for an object whose
// constructor threw, so finalize is called only after a successful initialize.
StorageGuard::StorageGuard(const StorageApi &api) : api_(api) {
    char *message = nullptr;
    const uint32_t status = api_.initialize("DSTX_SFS", &message);
    if (status != 0) {
        log_failure(api_, PGNDSTX_CALL_SITE, status, message, "DSTX API initialization failed.");
        const std::string text =
            com_format("Failed to initialize DSTX API: %s\n", pgn_error_text(pgndstx_status_to_mi(status)));
        PGN_LOG(PGN_LOG_ERROR, "%s", text.c_str());
        throw std::runtime_error(text);
    }
    PGN_LOG(PGN_LOG_INFO, "DSTX API Initialized: %s.\n", api_.version_string());
}

// A failure can only be logged here, as a destructor has no way to return it.
StorageGuard::~StorageGuard() {
    char *message = nullptr;
    const uint32_t status = api_.finalize(&message);
    if (status != 0) log_failure(api_, PGNDSTX_CALL_SITE, status, message, "DSTX API finalization failed.");
    PGN_LOG(PGN_LOG_INFO, "DSTX API Finalized.\n");
}

// The storage interface has to be up before the session is made. If create_mi_session throws, the
// members already built are destroyed, and storage_ finalizes the interface again. Members are
// built in the order of their declaration in the class, not of this list.
Context::Context(const std::string &host, const std::string &share, const std::string &username,
                 const std::string &password, bool use_tls, const std::string &tls_directory,
                 const std::string &client_name, const StorageApi &api)
    : storage_(api),
      host_(host),
      share_(share),
      username_(username),
      password_(password),
      use_tls_(use_tls),
      tls_directory_(tls_directory),
      client_name_(client_name),
      session_(create_mi_session(host_, username_, password_, use_tls_, tls_directory_, client_name_)),
      share_text_(share_.c_str()),
      max_blob_size_(kMaxBlobSize) {}

Context::~Context() {
    // Idle storage connections (pgndstx_set_connection_reuse) end while the storage interface
    // is still up.
    pgndstx_set_connection_reuse(0);
    // This drops only the context's reference; an object holding its own shared pointer keeps the
    // session alive.
    session_.reset();
    // The password does not outlive the context in memory.
    explicit_bzero(password_.data(), password_.size());
}

// Returns a counted reference, so a caller's session stays valid while another thread replaces it
// through reconnect().
std::shared_ptr<MISession> Context::session() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

// The caller names the session that failed. If two threads fail on the same one, the first
// replaces it, and the second finds a different session here and uses that instead of connecting
// again.
bool Context::reconnect(const std::shared_ptr<MISession> &failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != failed) return true;  // another thread replaced it already
    // Called with mutex_ held, so this hook must not call session() or reconnect(): the mutex is
    // not recursive.
    on_reconnect();
    try {
        // The lock is held while connecting, so callers of session() wait for the outcome. If this
        // throws, the old session stays in place.
        session_ = create_mi_session(host_, username_, password_, use_tls_, tls_directory_, client_name_);
    } catch (const std::runtime_error &) {
        return false;  // create_mi_session logged why
    }
    return true;
}

// Sends the request at most twice, and a second time only after EIO. Callers whose request carries
// a server handle pass false for reconnect_allowed, as File does.
int Context::exec(MIRequest &request, std::shared_ptr<MISession> session, bool reconnect_allowed) {
    int rc = miSendRequest(session != nullptr ? session->ostc() : nullptr, request.id, request.request,
                           request.reply);
    if (rc == EIO && reconnect_allowed) {
        PGN_LOG(PGN_LOG_DEBUG, "Received EIO from message exec. Reconnecting.\n");
        // If reconnecting fails, the request is still sent once more over the old session.
        if (reconnect(session)) session = this->session();
        // The reply is decoded afresh.
        mi_free_reply(request.id, request.reply);
        rc = miSendRequest(session != nullptr ? session->ostc() : nullptr, request.id, request.request,
                           request.reply);
    }
    return rc;
}

void Context::on_reconnect() { PGN_LOG(PGN_LOG_DEBUG, "Reconnecting without doing anything."); }

uint32_t Context::uid() {
    PGN_LOG(PGN_LOG_DEBUG, "Returning uid as -1");
    return 0xFFFFFFFF;
}

uint32_t Context::gid() {
    PGN_LOG(PGN_LOG_DEBUG, "Returning gid as -1");
    return 0xFFFFFFFF;
}

}  // namespace pgn
