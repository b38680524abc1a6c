// The daemon's long-lived state on the appliance side: it starts and stops the storage
// interface, keeps the connection settings, owns the current MI session and replaces it when
// it fails. MI requests that may be retried run through exec, which reconnects once on EIO.
//
// Thread-safe: the session copy and the reconnect are taken under the context's mutex; the
// requests themselves run in parallel (the MI session serialises them). Lock order: the
// context's mutex, then whatever on_reconnect takes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pgn_mi.h"

namespace pgn {

// The storage interface's lifecycle calls; dstx_storage_api() gives the real ones (the
// program then links the interface library), tests give their own.
struct StorageApi {
    uint32_t (*initialize)(const char *program_name, char **message);
    uint32_t (*finalize)(char **message);
    const char *(*version_string)();
    uint32_t (*free_error_string)(char *message);
    const char *(*strerror)(uint32_t status);
};
const StorageApi &dstx_storage_api();

// Starts the storage interface when built and finalises it when destroyed.
class StorageGuard {
 public:
    // Throws std::runtime_error "Failed to initialize DSTX API: <MI status name>\n".
    explicit StorageGuard(const StorageApi &api);
    ~StorageGuard();
    StorageGuard(const StorageGuard &) = delete;
    StorageGuard &operator=(const StorageGuard &) = delete;

 private:
    const StorageApi &api_;
};

// One MI request: the message identifier with its request and reply records (the reply zeroed
// before exec, released with mi_free_reply after).
struct MIRequest {
    uint32_t id;
    void *request;
    void *reply;
};

class Context {
 public:
    // Starts the storage interface, then the MI session. Throws std::runtime_error when
    // either fails (the storage interface is finalised on the way out).
    Context(const std::string &host, const std::string &share, const std::string &username,
            const std::string &password, bool use_tls, const std::string &tls_directory,
            const std::string &client_name, const StorageApi &api = dstx_storage_api());
    virtual ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // A copy of the current session.
    std::shared_ptr<MISession> session();
    // Replaces `failed` with a new session unless another thread did already. True when a
    // usable current session exists afterwards; false when building it failed (the failed
    // session stays current).
    bool reconnect(const std::shared_ptr<MISession> &failed);
    // Sends the request over `session`; on EIO (when allowed) reconnects once and sends it once
    // more over the then current session. Returns miSendRequest's result.
    int exec(MIRequest &request, std::shared_ptr<MISession> session, bool reconnect_allowed = true);

    virtual void on_reconnect();
    virtual uint32_t uid();
    virtual uint32_t gid();

    const std::string &share() const { return share_; }
    const char *share_text() const { return share_text_; }
    uint64_t max_blob_size() const { return max_blob_size_; }

    // Space the appliance granted (MI_CHECK_SPACE: one maximum BLOB may be written), which the
    // context's files draw from for a short while after: a tree of small files asks about once
    // a second instead of once a file. Guarded by its own mutex.
    struct SharedSpace {
        std::mutex mutex;
        uint64_t credit = 0;     // bytes left of the grants
        int64_t expires_ms = 0;  // steady clock; the credit is void from then on
    };
    SharedSpace &shared_space() { return shared_space_; }

 private:
    StorageGuard storage_;  // first built, last destroyed
    std::string host_;
    std::string share_;
    std::string username_;
    std::string password_;
    bool use_tls_;
    std::string tls_directory_;
    std::string client_name_;
    std::mutex mutex_;
    std::shared_ptr<MISession> session_;
    const char *share_text_ = nullptr;
    uint64_t max_blob_size_ = 0;
    SharedSpace shared_space_;
};

}  // namespace pgn
