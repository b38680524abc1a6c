// Connection information: everything an engine handle needs to connect, filled in
// by its caller: the virtual server to select, host and port, the credential (not
// owned), the requested differencing protocol, the handle type and, for a local
// handle, the store's root directory. A plain record; one thread uses it at a time.
#pragma once

#include <cstdint>

struct rope_t;
struct sq_credential_t;

constexpr uint16_t SQ_CONNECT_INFO_DEFAULT_PORT = 1062;
// Handle types a record is meant for.
constexpr uint32_t SQ_HANDLE_LOCAL = 0x0981B162;
constexpr uint32_t SQ_HANDLE_REMOTE = 0x07BD2344;

struct sq_connect_info_t {
    rope_t *server_name;           // virtual server ID to select (may be empty)
    rope_t *host;                  // host name or address
    uint16_t port;
    sq_credential_t *credential;   // not owned
    int32_t differencing;          // requested; the handle writes the agreed one back
    uint32_t type;                 // SQ_HANDLE_LOCAL or SQ_HANDLE_REMOTE
    rope_t *root_directory;        // local handles: the store's root directory
};

// A new record (the caller destroys it): empty texts, port 1062, no credential,
// differencing 0, type SQ_HANDLE_LOCAL.
sq_connect_info_t *sq_connect_info_create();
// Frees the texts and the record, not the credential. NULL asserts "Connect info is NULL.".
void sq_connect_info_destroy(sq_connect_info_t *info);
