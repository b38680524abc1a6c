// TLS over connected sockets (OpenSSL).
//
// A TLS context (`tl_secure_socket_t`, "security credentials") holds the local
// certificate and private key, the trusted certificate authorities and an optional
// certificate revocation list; it is read-only once made and may serve many sockets
// at once, and must outlive them. A per-socket TLS state
// (`tl_secure_socket_state_t`, "secure socket") carries every read and write of one
// socket and belongs to that socket (tl_socket.h); one thread uses it at a time.
//
// Every context requires and verifies a peer certificate, so a connection is always
// mutually authenticated; TLS 1.2 is the lowest version accepted. A handshake that
// waits for the peer blocks in poll on the socket, never spins, and gives up after
// TL_SECURE_SOCKET_HANDSHAKE_TIMEOUT_MS.
//
// Errors are error stacks: 50004 (TL_ERROR_NETWORK) for credentials, resources and
// connections, 50017 (TL_ERROR_AUTHENTICATION) when the peer's certificate does not
// verify, each with OpenSSL's text. Misuse is an assertion of module
// "tl_secure_socket".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_socket.h"

struct errstack_t;
struct rope_t;
struct ssl_ctx_st;
struct ssl_st;

constexpr uint32_t TL_SECURE_SOCKET_MAGIC1 = 0x414D7C40;
constexpr uint32_t TL_SECURE_SOCKET_MAGIC2 = 0xC0C8D2A2;
constexpr uint32_t TL_SECURE_SOCKET_DEAD1 = 0xBEB283BF;
constexpr uint32_t TL_SECURE_SOCKET_DEAD2 = 0x3F372D5D;
constexpr uint32_t TL_SECURE_SOCKET_STATE_MAGIC1 = 0xE58EE820;
constexpr uint32_t TL_SECURE_SOCKET_STATE_MAGIC2 = 0x10D5993F;
constexpr uint32_t TL_SECURE_SOCKET_STATE_DEAD1 = 0x1A7117DF;
constexpr uint32_t TL_SECURE_SOCKET_STATE_DEAD2 = 0xEF2A66C0;

// Cipher list of TLS 1.2 and below.
constexpr const char *TL_SECURE_SOCKET_CIPHERS = "DH-RSA-AES256-SHA256:DHE-RSA-AES256-SHA256:AES256-SHA256";
// Longest wait of a handshake for its peer.
constexpr uint64_t TL_SECURE_SOCKET_HANDSHAKE_TIMEOUT_MS = 60000;
// The close exchange: attempts and the wait between them.
constexpr uint32_t TL_SECURE_SOCKET_SHUTDOWN_ATTEMPTS = 5;
constexpr uint64_t TL_SECURE_SOCKET_SHUTDOWN_WAIT_MS = 250;

// TLS operations, by number (their names in messages: "connect", "accept",
// "shutdown", "read", "write").
enum : int32_t {
    TL_SECURE_SOCKET_CONNECT = 0,
    TL_SECURE_SOCKET_ACCEPT = 1,
    TL_SECURE_SOCKET_SHUTDOWN = 2,
    TL_SECURE_SOCKET_READ = 3,
    TL_SECURE_SOCKET_WRITE = 4,
};

struct tl_secure_socket_t {
    uint32_t magic1;
    ssl_ctx_st *context;  // the OpenSSL context (owned)
    uint32_t magic2;
};

struct tl_secure_socket_state_t {
    uint32_t magic1;
    ssl_st *ssl;  // the OpenSSL connection (owned)
    uint32_t magic2;
};

// ---- Process -------------------------------------------------------------------------

// Library start-up: initialises OpenSSL once for the process (error strings, all
// ciphers and digests) and keeps the text "%s %s" of OpenSSL's version and build
// date, which it returns (owned by this module until the finalise). A second call
// before the finalise asserts "tl_secure_socket_initialise() called twice without
// finalising.". Never fails. Start-up thread only.
rope_t *tl_secure_socket_initialise();
// The kept version text (NULL before the start-up), owned by this module.
const rope_t *tl_secure_socket_version_text();
// Destroys the kept version text when present and forgets it.
void tl_secure_socket_finalise();
// Per-thread clean-up of the TLS layer, run by a library thread before it ends.
// Nothing is kept per thread, so both return at once. Any thread.
void tl_secure_socket_thread_end();
void tl_secure_socket_thread_cleanup();

// ---- Contexts ------------------------------------------------------------------------

// Makes a context from PEM files: the CA file (trusted authorities), the
// certificate, its private key (unencrypted) and, when `crl_file` is not NULL, one
// CRL checked against the peer's certificate. NULL and the context in `*out` (the
// caller destroys it), or 50004: "Error reading security credential %s." (a missing
// or unreadable file), "Private key does not match the certificate public key.",
// "Error retrieving secure socket resource %s." ("X509_CRL": not a PEM CRL), ...
[[nodiscard]] errstack_t *tl_secure_socket_context_create(const char *ca_file, const char *certificate_file,
                                                          const char *key_file, const char *crl_file,
                                                          tl_secure_socket_t **out);
// Frees the context; no socket may still use it.
void tl_secure_socket_context_destroy(tl_secure_socket_t *context);

// ---- Per-socket state ----------------------------------------------------------------

// Runs the client (connect) or server (accept) handshake on the connected socket
// `handle` (blocking or not) and verifies the peer. NULL and the state in `*out`
// (owned by the socket layer), or an error stack: "Failed to %s the secure socket."
// and OpenSSL's or the system's text (50004 or 50017), "Certificate failed
// verification." (50004), a termination request (50013).
[[nodiscard]] errstack_t *tl_secure_socket_connect(plat_socket_handle_t handle, const tl_secure_socket_t *context,
                                                   tl_secure_socket_state_t **out);
[[nodiscard]] errstack_t *tl_secure_socket_accept(plat_socket_handle_t handle, const tl_secure_socket_t *context,
                                                  tl_secure_socket_state_t **out);
// One TLS read or write of at most `size` bytes. `*count` is the bytes moved (0 when
// the peer closed TLS in order), -1 with the returned error, or -2 when the call must
// be repeated (no error; a non-blocking socket waits first). A size above 2^31 - 1
// asserts "Overflow check.".
[[nodiscard]] errstack_t *tl_secure_socket_read(tl_secure_socket_state_t *state, void *buffer, uint64_t size,
                                                int64_t *count);
[[nodiscard]] errstack_t *tl_secure_socket_write(tl_secure_socket_state_t *state, const void *data, uint64_t length,
                                                 int64_t *count);
// Sends the close notice and waits for the peer's (at most 5 attempts, 250 ms
// apart; a peer that never answers is no error), frees the state and returns the
// shutdown's error.
[[nodiscard]] errstack_t *tl_secure_socket_close(tl_secure_socket_state_t *state);
// Checks the peer certificate of a completed handshake against `host`: an IP
// address text must match one of the certificate's IP addresses, a name its DNS
// names (or its common name when it has none). NULL, or 50017 "The server
// certificate does not match the host \"%s\".".
[[nodiscard]] errstack_t *tl_secure_socket_check_host(const tl_secure_socket_state_t *state, const char *host);
// Frees the state without the close exchange (a socket closed abruptly).
void tl_secure_socket_discard(tl_secure_socket_state_t *state);

// Assert "NULL check.", "Magic1 check.", "Magic2 check." and "SSL context check." /
// "SSL handle check.".
void tl_secure_socket_context_check(const tl_secure_socket_t *context);
void tl_secure_socket_state_check(const tl_secure_socket_state_t *state);
