// The objects behind dstx_credential, dstx_handle and dstx_session, and their
// checks. A handle's mutex serialises every call on the handle and on its session;
// the handle table (API mutex) holds exactly the live handles.
#pragma once

#include "dstx2_frame.h"
#include "dstx2_remote.h"

struct log_t;
struct sq_connect_info_t;
struct sq_credential_t;
struct sq_handle;
struct sq_session_handle;

constexpr uint32_t DSTX2_CREDENTIAL_MAGIC1 = 0x40D1C772;
constexpr uint32_t DSTX2_CREDENTIAL_MAGIC2 = 0xF44A710A;
constexpr uint32_t DSTX2_HANDLE_MAGIC1 = 0xE0C57031;
constexpr uint32_t DSTX2_HANDLE_MAGIC2 = 0xD0F7C1C7;
constexpr uint32_t DSTX2_HANDLE_DEAD1 = 0x1F3A8FCE;
constexpr uint32_t DSTX2_HANDLE_DEAD2 = 0x2F083E38;
constexpr uint32_t DSTX2_SESSION_MAGIC1 = 0xDAFC2266;
constexpr uint32_t DSTX2_SESSION_MAGIC2 = 0xEE6C7B07;
constexpr uint32_t DSTX2_SESSION_DEAD1 = 0x2503DD99;
constexpr uint32_t DSTX2_SESSION_DEAD2 = 0x119384F8;

struct dstx_credential {
    uint32_t magic1;
    int32_t method_code;          // the caller's security method code
    sq_credential_t *credential;  // owned
    uint32_t magic2;
};

struct dstx_handle {
    uint32_t magic1;
    tl_mutex_t *mutex;               // "DSTX Handle Remote"
    log_t *log;                      // no parent; handed to the engine and the operations
    sq_connect_info_t *info;         // remote, QNP4 requested
    uint8_t owns_credential;         // the credential in `info` is destroyed with the handle
    sq_handle *engine;               // remote; its log is named after the program
    int32_t state;                   // DSTX_HANDLE_
    char remote_identifier[21];      // "Unknown" until a connection reports one
    uint8_t session_exists;
    uint64_t creation_flags;
    uint32_t magic2;
};

struct dstx_session {
    uint32_t magic1;
    dstx_handle *handle;
    tl_mutex_t *mutex;               // the handle's
    int32_t state;                   // DSTX_SESSION_
    sq_session_handle *session_handle;
    uint32_t magic2;
};

// The engine's method number of a security method code, or 0.
uint32_t dstx2_security_method_from_code(int32_t code);

// 0, or 142949813 "name() failed: Parameter \"parameter\" is NULL." / "... is not valid.".
uint32_t dstx2_api_check_credential(const char *name, const dstx_credential *credential, const char *parameter,
                                    char **text);
// 0, or 257512487 for NULL, unlisted (destroyed) and corrupted handles. Takes the
// API mutex; the caller must not hold it.
uint32_t dstx2_api_check_handle(const char *name, const dstx_handle *handle, char **text);
// 0, or 21743683 for NULL and corrupted sessions (magic words only, no lock).
uint32_t dstx2_api_check_session(const char *name, const dstx_session *session, char **text);
// The session check, then 249413407 unless the session is started.
uint32_t dstx2_api_check_session_started(const char *name, const dstx_session *session, char **text);
// The repository's tag width in `*tag_length` when the handle is connected or
// opened, else 154969047. Takes the handle's mutex.
uint32_t dstx2_api_get_tag_length(const char *name, dstx_handle *handle, int32_t *tag_length, char **text);
