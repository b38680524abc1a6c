/*
 * Runs TLS over sockets that the caller has already connected, using OpenSSL. A context holds the
 * credentials and verification rules; a handshake on it yields a per-socket state, which then
 * carries reads and writes until it is closed or discarded. Handshake, transfer and shutdown calls
 * go through `guarded`, and `classify_error` turns most of their failures into an error stack or a
 * request to repeat. The state owns the SSL object but not the socket handle, which stays the
 * caller's to close. Failures come back as error stacks that the caller owns.
 */
#include "net/tl_secure_socket.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "files/file.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "tl_secure_socket";

namespace {

// Owned here from initialise to finalise; a non-NULL value also marks the module as initialised.
// No lock protects it, so both calls belong to single-threaded start and stop.
rope_t *g_version = nullptr;

// `take_openssl_error` receives only a pointer and assumes this size, so each buffer handed to it
// must be at least this long.
constexpr int ERROR_TEXT_SIZE = 256;
// Slice of a handshake's wait, so that a termination request is noticed.
constexpr int64_t WAIT_SLICE_US = 250000;

const char *operation_name(int32_t operation) {
    switch (operation) {
    case TL_SECURE_SOCKET_CONNECT:
        return "connect";
    case TL_SECURE_SOCKET_ACCEPT:
        return "accept";
    case TL_SECURE_SOCKET_SHUTDOWN:
        return "shutdown";
    case TL_SECURE_SOCKET_READ:
        return "read";
    case TL_SECURE_SOCKET_WRITE:
        return "write";
    default:
        return "unknown";
    }
}

const char *error_code_name(int code) {
    // Indexed by OpenSSL's SSL_ERROR_* numbers, so the order must not change: code 6 gives "zero
    // return", while 9 lies past the table and gives "unknown error".
    static const char *const names[] = {"none",         "SSL",         "want read",   "want write",  "want x509 lookup",
                                        "syscall",      "zero return", "want connect", "want accept"};
    return code >= 0 && code <= 8 ? names[code] : "unknown error";
}

// The earliest pending OpenSSL error of the thread, its text in `text`; the queue
// is emptied.
unsigned long take_openssl_error(char *text) {
    unsigned long error = ERR_get_error();
    // An empty queue still yields a readable text, so callers can push `text` without looking at
    // the returned code.
    if (error != 0)
        ERR_error_string_n(error, text, ERROR_TEXT_SIZE);
    else
        snprintf(text, ERROR_TEXT_SIZE, "%s", "no OpenSSL error was recorded");
    ERR_clear_error();
    return error;
}

// A 50004 error of context creation with OpenSSL's pending text as second entry.
errstack_t *context_error(const char *format, const char *argument) {
    // `format` must hold exactly one "%s" for `argument`; callers with a fixed message pass "%s"
    // as the format and the message as the argument. The OpenSSL queue must not have been cleared
    // since the failure, or the second entry loses its cause.
    errstack_t *error = es_create(TL_ERROR_NETWORK, format, argument);
    char text[ERROR_TEXT_SIZE];
    take_openssl_error(text);
    es_push(error, "%s", text);
    return error;
}

// An alert by which the peer rejected the certificate this end presented.
bool peer_refused_certificate(unsigned long error) {
    // Reason numbers are unique only within one OpenSSL library, so the library is compared before
    // the reason. An error of 0 (nothing recorded) fails this test too.
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return false;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

// The direction a repeated call waits for: 0 readable, 1 writable.
enum : int { WAIT_READ = 0, WAIT_WRITE = 1 };

// Turns OpenSSL's error code of the last call into an error stack (or NULL); sets
// `*repeat` when the call must be repeated and `*direction` to what it waits for.
errstack_t *classify_error(int code, int32_t operation, bool *repeat, int *direction) {
    *repeat = false;
    *direction = WAIT_READ;
    const char *name = operation_name(operation);
    switch (code) {
    // No error and no repeat. For a read, the peer's close notice thus becomes a count of 0 in
    // `transfer`; during a handshake, `start` makes its own error of it.
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        return nullptr;
    // The direction follows OpenSSL's need and not the operation: a read may have to send protocol
    // data first, and a write may have to receive some.
    case SSL_ERROR_WANT_WRITE:
        *direction = WAIT_WRITE;
        *repeat = true;
        return nullptr;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_X509_LOOKUP:
        *repeat = true;
        return nullptr;
    case SSL_ERROR_SYSCALL: {
        // This is the errno that `guarded` kept from the OpenSSL call; it is fetched before other
        // calls can change it.
        int system = os_error_get_socket();
        if (system == EINTR || system == EAGAIN) {
            *repeat = true;
            return nullptr;
        }
        ERR_clear_error();
        if (operation == TL_SECURE_SOCKET_SHUTDOWN)
            return nullptr;
        errstack_t *error = es_create(TL_ERROR_NETWORK, "Failed to %s the secure socket.", name);
        // errno 0: the peer ended the connection without a word.
        es_push(error, "%s", system == 0 ? "The connection was closed by the peer." : os_error_text(system));
        return error;
    }
    case SSL_ERROR_SSL: {
        char text[ERROR_TEXT_SIZE];
        // Taking the text empties the queue, so the tests below work on the saved code `earliest`
        // and not on the queue.
        unsigned long earliest = take_openssl_error(text);
        // Our own rejection of the peer's certificate counts as an authentication error, and so
        // does the peer's rejection of ours below; other protocol failures are network errors.
        bool verify = ERR_GET_LIB(earliest) == ERR_LIB_SSL && ERR_GET_REASON(earliest) == SSL_R_CERTIFICATE_VERIFY_FAILED;
        if (peer_refused_certificate(earliest)) {
            // With TLS 1.3 a client learns only at its first read after the handshake
            // that the server did not accept its certificate.
            errstack_t *error = es_create(TL_ERROR_AUTHENTICATION, "Failed to %s the secure socket.", name);
            es_push(error, "The peer refused our certificate (%s).", ERR_reason_error_string(earliest));
            return error;
        }
        errstack_t *error =
            es_create(verify ? TL_ERROR_AUTHENTICATION : TL_ERROR_NETWORK, "Failed to %s the secure socket.", name);
        es_push(error, "%s", text);
        return error;
    }
    default: {
        ERR_clear_error();
        errstack_t *error = es_create(TL_ERROR_NETWORK, "Failed to %s the secure socket.", name);
        es_push(error, "%s", error_code_name(code));
        return error;
    }
    }
}

// One OpenSSL call on a socket, with SIGPIPE held off (OpenSSL writes with write(2))
// and the thread's stale errors cleared first.
template <typename Call>
int guarded(Call call) {
    // `SSL_get_error` looks at the thread's error queue as well as at the result, so an entry left
    // by an earlier call would make a mere "want read" look like a fatal SSL error.
    ERR_clear_error();
    // With errno at 0 beforehand, a value found afterwards belongs to this call, and 0 can be read
    // as the peer having closed the connection.
    os_error_clear_socket();
    plat_sigpipe_guard_t guard;
    plat_sigpipe_block(&guard);
    int result = call();
    // Restoring the signal state may itself change errno, so the call's value is saved before and
    // put back after it for `classify_error`.
    int saved = os_error_get_socket();
    plat_sigpipe_restore(&guard);
    os_error_set_socket(saved);
    return result;
}

// Waits at most `slice_us` for the direction; a failure of the wait is reported as
// the operation's failure.
errstack_t *wait_for(plat_socket_handle_t handle, int direction, int64_t slice_us, int32_t operation) {
    os_error_clear_socket();
    // A wait that merely times out is no error here; the caller's loop checks its own deadline and
    // tries again.
    if (plat_socket_wait(handle, direction, slice_us) >= 0)
        return nullptr;
    return es_create_socket("Failed to %s the secure socket.", operation_name(operation));
}

tl_secure_socket_state_t *make_state(SSL *ssl) {
    // The new state takes over `ssl`; `tl_secure_socket_discard` frees both.
    auto *state = static_cast<tl_secure_socket_state_t *>(mem_alloc(sizeof(tl_secure_socket_state_t)));
    state->magic1 = TL_SECURE_SOCKET_STATE_MAGIC1;
    state->ssl = ssl;
    state->magic2 = TL_SECURE_SOCKET_STATE_MAGIC2;
    return state;
}

// Declared ahead because `start` says goodbye to a peer that fails verification.
errstack_t *shutdown_ssl(SSL *ssl);

// Runs the handshake for `operation` (connect or accept) and verifies the peer.
errstack_t *start(plat_socket_handle_t handle, const tl_secure_socket_t *context, int32_t operation,
                  tl_secure_socket_state_t **out) {
    tl_secure_socket_context_check(context);
    TL_ASSERT(out != nullptr, "NULL state argument.");
    *out = nullptr;
    if (operation != TL_SECURE_SOCKET_CONNECT && operation != TL_SECURE_SOCKET_ACCEPT) {
        TL_FAIL("Operation not supported.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Operation not supported.");
    }
    // Clears older entries so that `context_error` reports the cause of a failing `SSL_new` or
    // `SSL_set_fd` and not that of an earlier call.
    ERR_clear_error();
    // The SSL object takes its own reference to the SSL_CTX, so the context may be destroyed while
    // sockets made from it are still in use.
    SSL *ssl = SSL_new(context->context);
    if (ssl == nullptr)
        return context_error("Error creating secure socket resource %s.", "SSL");
    // OpenSSL does not close a handle set this way when the SSL object is freed, so the socket is
    // still open on each error path below.
    if (SSL_set_fd(ssl, handle) != 1) {
        SSL_free(ssl);
        return context_error("%s", "Error setting the secure socket's parameters.");
    }
    // The handshake runs non-blocking whatever the socket's mode, so that every wait
    // for the peer is a poll that notices termination and the time limit.
    bool was_nonblocking = false;
    if (plat_socket_set_nonblocking_mode(handle, true, &was_nonblocking) != 0) {
        SSL_free(ssl);
        return es_create_socket("Failed to %s the secure socket.", operation_name(operation));
    }
    // One limit for the whole handshake: a peer that sends a little now and then does not extend
    // it.
    uint64_t deadline = datetime_clock_ms() + TL_SECURE_SOCKET_HANDSHAKE_TIMEOUT_MS;
    errstack_t *error = nullptr;
    for (;;) {
        // A termination request ends the handshake with its own error: no state is
        // handed back for a connection that never shook hands.
        if ((error = ms_check_terminate()) != nullptr)
            break;
        // Only 1 means a finished handshake; 0 and negative results are both explained through
        // `SSL_get_error`.
        int result = guarded([&] { return operation == TL_SECURE_SOCKET_CONNECT ? SSL_connect(ssl) : SSL_accept(ssl); });
        if (result == 1)
            break;
        bool repeat = false;
        int direction = WAIT_READ;
        if ((error = classify_error(SSL_get_error(ssl, result), operation, &repeat, &direction)) != nullptr)
            break;
        // Reached when `classify_error` gives neither an error nor a repeat, as after a close
        // notice in mid-handshake. Without this exit the loop would go on with a dead connection.
        if (!repeat) {
            // A failure that OpenSSL did not describe.
            error = es_create(TL_ERROR_NETWORK, "Failed to %s the secure socket.", operation_name(operation));
            es_push(error, "The handshake did not complete.");
            break;
        }
        // Block in poll until the peer has answered; never spin.
        uint64_t now = datetime_clock_ms();
        if (now >= deadline) {
            error = es_create(TL_ERROR_NETWORK, "Failed to %s the secure socket.", operation_name(operation));
            es_push(error, "The peer did not complete the handshake within %llu ms.",
                    static_cast<unsigned long long>(TL_SECURE_SOCKET_HANDSHAKE_TIMEOUT_MS));
            break;
        }
        // `now` is below `deadline` here, so the unsigned difference cannot wrap and the wait is
        // positive. With 100 ms left the slice is 100000 us and is used whole; with 5000 ms left
        // it is cut to 250000 us, after which termination is checked again.
        int64_t slice = static_cast<int64_t>(deadline - now) * 1000;
        if ((error = wait_for(handle, direction, slice < WAIT_SLICE_US ? slice : WAIT_SLICE_US, operation)) != nullptr)
            break;
    }
    // Runs on success and failure alike, and before the close exchange below. Later reads and
    // writes therefore block or not as the caller had set the socket; a socket that was already
    // non-blocking is left so.
    if (!was_nonblocking)
        plat_socket_set_nonblocking_mode(handle, false, nullptr);
    // The verify result is also X509_V_OK when the peer sent no certificate at all, so the
    // presence of one is tested separately.
    if (error == nullptr &&
        (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr)) {
        error = es_create(TL_ERROR_NETWORK, "Certificate failed verification.");
        // Tells the peer that the connection ends. Its own failure is dropped, because the failed
        // verification is what the caller must see.
        errstack_t *ignored = shutdown_ssl(ssl);
        if (ignored != nullptr)
            es_destroy(ignored);
    }
    // `*out` is still NULL here, so an error never comes with a state that the caller would have
    // to release.
    if (error != nullptr) {
        SSL_free(ssl);
        return error;
    }
    *out = make_state(ssl);
    return nullptr;
}

// The close exchange: up to five attempts, 250 ms apart.
errstack_t *shutdown_ssl(SSL *ssl) {
    plat_socket_handle_t handle = SSL_get_fd(ssl);
    // True when OpenSSL is to be asked in this round; false after a wait that timed out, when the
    // round only waits again. With a silent peer the first round calls, the next three only wait,
    // and the fifth ends the loop: one call and four waits, about one second in all.
    bool call = true;
    int direction = WAIT_READ;
    for (uint32_t attempt = 0; attempt < TL_SECURE_SOCKET_SHUTDOWN_ATTEMPTS; ++attempt) {
        if (call) {
            int result = guarded([&] { return SSL_shutdown(ssl); });
            // 1 means that both close notices have been exchanged.
            if (result == 1)
                return nullptr;
            direction = WAIT_READ;  // result 0: our notice went out, the peer's has not come
            if (result < 0) {
                int code = SSL_get_error(ssl, result);
                switch (code) {
                case SSL_ERROR_NONE:
                case SSL_ERROR_ZERO_RETURN:
                    ERR_clear_error();
                    return nullptr;
                // A protocol failure ends the exchange at once and is reported; `repeat` and
                // `direction` are needed only for the call's signature.
                case SSL_ERROR_SSL: {
                    bool repeat = false;
                    return classify_error(code, TL_SECURE_SOCKET_SHUTDOWN, &repeat, &direction);
                }
                case SSL_ERROR_WANT_WRITE:
                    direction = WAIT_WRITE;
                    break;
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_X509_LOOKUP:
                    break;
                case SSL_ERROR_SYSCALL: {
                    int system = os_error_get_socket();
                    ERR_clear_error();
                    // The connection is already broken, so there is nobody left to exchange
                    // notices with and the socket counts as closed. An interrupted call goes on to
                    // the wait instead.
                    if (system != EINTR && system != EAGAIN)
                        return nullptr;
                    break;
                }
                default: {
                    ERR_clear_error();
                    errstack_t *error = es_create(TL_ERROR_NETWORK, "Failed to %s the secure socket.", "shutdown");
                    es_push(error, "%s", error_code_name(code));
                    return error;
                }
                }
            }
        }
        // No wait after the last round, as no call would follow to make use of it.
        if (attempt + 1 == TL_SECURE_SOCKET_SHUTDOWN_ATTEMPTS)
            break;
        // The wait ends early when the peer answers. OpenSSL is asked again only when
        // the socket is ready, so a silent peer never blocks a blocking socket.
        int ready = plat_socket_wait(handle, direction, static_cast<int64_t>(TL_SECURE_SOCKET_SHUTDOWN_WAIT_MS) * 1000);
        // A timeout gives 0 and skips the next call. A failed wait is negative and calls again, so
        // OpenSSL meets the socket's error itself and the switch above deals with it.
        call = ready != 0;
    }
    // A peer that never answers is no error: our side is finished, and the caller gets NULL.
    ERR_clear_error();
    return nullptr;
}

}  // namespace

// ---- Process ---------------------------------------------------------------------------

rope_t *tl_secure_socket_initialise() {
    // A second call keeps the existing rope; making a new one would leak it.
    if (g_version != nullptr) {
        TL_FAIL("tl_secure_socket_initialise() called twice without finalising.");
        return g_version;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(
        OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // The first part names the library loaded at run time, which may differ from the headers used
    // for building; the second says when that library was built. The rope stays owned by this
    // module, so callers must not destroy it or use it after finalising.
    g_version = rope_create_printf("%s %s", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
    return g_version;
}

// NULL before initialisation and after finalising.
const rope_t *tl_secure_socket_version_text() { return g_version; }

void tl_secure_socket_finalise() {
    // Finalising twice, or without initialising, does nothing; afterwards the module can be
    // initialised again.
    if (g_version != nullptr)
        rope_destroy(g_version);
    g_version = nullptr;
}

// OpenSSL 1.1 and later release their per-thread state by themselves.
void tl_secure_socket_thread_end() {}
void tl_secure_socket_thread_cleanup() {}

// ---- Contexts ----------------------------------------------------------------------------

void tl_secure_socket_context_check(const tl_secure_socket_t *context) {
    TL_ASSERT(context != nullptr, "NULL check.");
    // Keeps the magic words of a NULL context from being read should the assertion return.
    if (context == nullptr)
        return;
    TL_ASSERT(context->magic1 == TL_SECURE_SOCKET_MAGIC1, "Magic1 check.");
    TL_ASSERT(context->magic2 == TL_SECURE_SOCKET_MAGIC2, "Magic2 check.");
    TL_ASSERT(context->context != nullptr, "SSL context check.");
}

void tl_secure_socket_state_check(const tl_secure_socket_state_t *state) {
    TL_ASSERT(state != nullptr, "NULL check.");
    if (state == nullptr)
        return;
    TL_ASSERT(state->magic1 == TL_SECURE_SOCKET_STATE_MAGIC1, "Magic1 check.");
    TL_ASSERT(state->magic2 == TL_SECURE_SOCKET_STATE_MAGIC2, "Magic2 check.");
    TL_ASSERT(state->ssl != nullptr, "SSL handle check.");
}

namespace {

// Refuses to ask for a pass phrase: keys must be stored unencrypted, and a server
// never waits on its terminal.
int no_pass_phrase(char *, int, int, void *) { return -1; }

errstack_t *require_file(const char *path) {
    // A check that fails returns its own error; only a file known to be absent gets the credential
    // message.
    bool exists = false;
    if (errstack_t *error = file_exists(path, &exists))
        return error;
    if (!exists)
        return es_create(TL_ERROR_NETWORK, "Error reading security credential %s.", path);
    return nullptr;
}

// Loads the private key and checks it against the context's certificate.
errstack_t *use_private_key(SSL_CTX *ctx, const char *key_file) {
    // The context's certificate must be loaded before this runs, because the key is compared with
    // it.
    BIO *bio = BIO_new_file(key_file, "r");
    if (bio == nullptr)
        return context_error("Error reading security credential %s.", key_file);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        return context_error("Error reading security credential %s.", key_file);
    // Borrowed from the context, so it must not be freed here.
    X509 *certificate = SSL_CTX_get0_certificate(ctx);
    errstack_t *error = nullptr;
    if (certificate == nullptr || X509_check_private_key(certificate, key) != 1)
        error = context_error("%s", "Private key does not match the certificate public key.");
    else if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        error = context_error("%s", "Private key does not match the certificate public key.");
    // The context holds its own reference to an accepted key; ours is released whether or not the
    // key was accepted.
    EVP_PKEY_free(key);
    return error;
}

// Adds one PEM CRL to the context's store and switches CRL checking on for the leaf.
errstack_t *use_crl(SSL_CTX *ctx, const char *crl_file) {
    // Each step runs only if the ones before it succeeded, and the first failure sets the error.
    // The pointers start as NULL because the shared clean-up below frees them whichever step was
    // reached, and OpenSSL's free functions ignore NULL. Once checking is on, a peer certificate
    // whose issuer has no CRL in the store fails verification as well.
    errstack_t *error = nullptr;
    X509_CRL *crl = nullptr;
    X509_VERIFY_PARAM *param = nullptr;
    BIO *bio = BIO_new(BIO_s_file());
    X509_STORE *store = nullptr;
    if (bio == nullptr)
        error = es_create(TL_ERROR_NETWORK, "Error creating secure socket resource %s.", "BIO");
    else if (BIO_read_filename(bio, crl_file) <= 0)
        error = es_create(TL_ERROR_NETWORK, "Error reading security credential %s.", crl_file);
    else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr)
        error = es_create(TL_ERROR_NETWORK, "Error retrieving secure socket resource %s.", "X509_STORE");
    else if ((crl = PEM_read_bio_X509_CRL(bio, nullptr, no_pass_phrase, nullptr)) == nullptr)
        error = es_create(TL_ERROR_NETWORK, "Error retrieving secure socket resource %s.", "X509_CRL");
    else if (X509_STORE_add_crl(store, crl) != 1)
        error = es_create(TL_ERROR_NETWORK, "Unable to add CRL %s to the secure socket.", crl_file);
    else if ((param = X509_VERIFY_PARAM_new()) == nullptr)
        error = es_create(TL_ERROR_NETWORK, "Error creating secure socket resource %s.", "X509_VERIFY_PARAM");
    else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1)
        error = es_create(TL_ERROR_NETWORK, "Error setting X509 flag check CRL.");
    else if (SSL_CTX_set1_param(ctx, param) != 1)
        error = es_create(TL_ERROR_NETWORK, "Error setting the secure socket's parameters.");
    // The context has copied the parameters and the store holds its own reference to the CRL, so
    // both are released here on success too. The store belongs to the context and is left alone.
    X509_VERIFY_PARAM_free(param);
    X509_CRL_free(crl);
    BIO_free(bio);
    // The errors above carry no OpenSSL text, so what the failed step queued is dropped for the
    // next call's sake.
    ERR_clear_error();
    return error;
}

}  // namespace

errstack_t *tl_secure_socket_context_create(const char *ca_file, const char *certificate_file, const char *key_file,
                                            const char *crl_file, tl_secure_socket_t **out) {
    TL_ASSERT(ca_file != nullptr && certificate_file != nullptr && key_file != nullptr, "NULL credential file.");
    TL_ASSERT(out != nullptr, "NULL context argument.");
    *out = nullptr;
    // Missing files are found before an OpenSSL object exists, so these returns have nothing to
    // free. A NULL `crl_file` is allowed and means that revocation is not checked.
    for (const char *path : {ca_file, certificate_file, key_file, crl_file})
        if (path != nullptr)
            if (errstack_t *error = require_file(path))
                return error;
    ERR_clear_error();
    // The method serves both roles, so one context can be used for connecting and for accepting.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr)
        return context_error("Error creating secure socket resource %s.", "SSL CTX");
    errstack_t *error = nullptr;
    // This sets the lowest version only. The cipher list below governs TLS 1.2; the TLS 1.3 suites
    // are a separate OpenSSL setting and keep their defaults.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        error = context_error("%s", "Could not set minimum TLS version.");
    else if (SSL_CTX_set_cipher_list(ctx, TL_SECURE_SOCKET_CIPHERS) != 1)
        error = context_error("%s", "Error setting the secure socket cipher list.");
    if (error == nullptr) {
        // Verification is mutual: the second flag makes an accepting end refuse a client that
        // sends no certificate. It has no effect on a connecting end.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
        // The certificate goes first because `use_private_key` checks the key against it. Only the
        // first certificate in the file is loaded, not a chain following it.
        if (SSL_CTX_use_certificate_file(ctx, certificate_file, SSL_FILETYPE_PEM) != 1)
            error = context_error("Error reading security credential %s.", certificate_file);
        else
            error = use_private_key(ctx, key_file);
    }
    if (error == nullptr && crl_file != nullptr)
        error = use_crl(ctx, crl_file);
    // With a NULL directory, trust comes from this CA file alone; the system's default
    // certificates are not added.
    if (error == nullptr && SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1)
        error = context_error("Error reading security credential %s.", ca_file);
    // The one clean-up for failures since the SSL_CTX was made; it also releases a certificate,
    // key or CRL already loaded.
    if (error != nullptr) {
        SSL_CTX_free(ctx);
        return error;
    }
    auto *context = static_cast<tl_secure_socket_t *>(mem_alloc(sizeof(tl_secure_socket_t)));
    context->magic1 = TL_SECURE_SOCKET_MAGIC1;
    context->context = ctx;
    context->magic2 = TL_SECURE_SOCKET_MAGIC2;
    *out = context;
    return nullptr;
}

void tl_secure_socket_context_destroy(tl_secure_socket_t *context) {
    tl_secure_socket_context_check(context);
    // Drops this context's reference only; sockets still open keep the SSL_CTX alive through their
    // own.
    SSL_CTX_free(context->context);
    // The dead words are stamped before the release so that a later check of a stale pointer can
    // fail while the memory has not been reused.
    context->magic1 = TL_SECURE_SOCKET_DEAD1;
    context->context = nullptr;
    context->magic2 = TL_SECURE_SOCKET_DEAD2;
    mem_free(context);
}

// ---- Per-socket state ----------------------------------------------------------------------

errstack_t *tl_secure_socket_connect(plat_socket_handle_t handle, const tl_secure_socket_t *context,
                                     tl_secure_socket_state_t **out) {
    return start(handle, context, TL_SECURE_SOCKET_CONNECT, out);
}

errstack_t *tl_secure_socket_accept(plat_socket_handle_t handle, const tl_secure_socket_t *context,
                                    tl_secure_socket_state_t **out) {
    return start(handle, context, TL_SECURE_SOCKET_ACCEPT, out);
}

namespace {

errstack_t *transfer(tl_secure_socket_state_t *state, void *buffer, uint64_t size, int64_t *count, int32_t operation) {
    // `*count` tells the outcomes apart: -1 with an error, -2 when the call must be repeated, 0
    // when the peer has ended the stream, otherwise the bytes moved. A write answered by -2 must
    // be repeated with the same buffer and length, since contexts made here do not enable
    // OpenSSL's moving write buffer.
    tl_secure_socket_state_check(state);
    TL_ASSERT(count != nullptr, "NULL count argument.");
    TL_ASSERT(size <= static_cast<uint64_t>(INT_MAX), "Overflow check.");
    *count = -1;
    // OpenSSL takes an int length; a larger size would be cut or turn negative in the cast below,
    // so it is refused even when the assertion returns.
    if (size > static_cast<uint64_t>(INT_MAX))
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Overflow check.");
    int n = static_cast<int>(size);
    int result = guarded([&] {
        return operation == TL_SECURE_SOCKET_READ ? SSL_read(state->ssl, buffer, n) : SSL_write(state->ssl, buffer, n);
    });
    bool repeat = false;
    int direction = WAIT_READ;
    // A positive result is success and is passed as SSL_ERROR_NONE; only 0 and below need
    // `SSL_get_error`.
    errstack_t *error = classify_error(result > 0 ? SSL_ERROR_NONE : SSL_get_error(state->ssl, result), operation,
                                       &repeat, &direction);
    if (error != nullptr && operation == TL_SECURE_SOCKET_WRITE) {
        // A peer that refused our certificate has closed the connection after its
        // alert: the alert, read now, says why the write failed.
        char byte = 0;
        int read = guarded([&] { return SSL_read(state->ssl, &byte, 1); });
        if (read <= 0 && SSL_get_error(state->ssl, read) == SSL_ERROR_SSL) {
            // Peeks instead of taking, because `classify_error` below needs the entry still queued
            // to build its text.
            unsigned long reason = ERR_peek_error();
            if (peer_refused_certificate(reason)) {
                // The refusal replaces the write error, which must be destroyed as nobody else
                // holds it. The new error still names the write operation.
                es_destroy(error);
                bool again = false;
                int toward = WAIT_READ;
                return classify_error(SSL_ERROR_SSL, operation, &again, &toward);
            }
        }
        // The probe found no refusal, so its leftovers are cleared and the original write error
        // stands.
        ERR_clear_error();
    }
    // `*count` is still -1 from above when an error is returned.
    if (error != nullptr)
        return error;
    *count = repeat ? -2 : result > 0 ? result : 0;
    return nullptr;
}

}  // namespace

errstack_t *tl_secure_socket_read(tl_secure_socket_state_t *state, void *buffer, uint64_t size, int64_t *count) {
    return transfer(state, buffer, size, count, TL_SECURE_SOCKET_READ);
}

errstack_t *tl_secure_socket_write(tl_secure_socket_state_t *state, const void *data, uint64_t length,
                                   int64_t *count) {
    // OpenSSL does not write through the pointer of SSL_write.
    return transfer(state, const_cast<void *>(data), length, count, TL_SECURE_SOCKET_WRITE);
}

errstack_t *tl_secure_socket_close(tl_secure_socket_state_t *state) {
    tl_secure_socket_state_check(state);
    // The state is released even if the exchange failed, so the caller must not use it again,
    // whatever is returned. The exchange can take about a second with a silent peer.
    errstack_t *error = shutdown_ssl(state->ssl);
    tl_secure_socket_discard(state);
    return error;
}

void tl_secure_socket_discard(tl_secure_socket_state_t *state) {
    // Sends no close notice and does not wait, which suits a connection already known to be
    // broken; the peer sees the stream end only when the socket itself is closed.
    tl_secure_socket_state_check(state);
    SSL_free(state->ssl);
    state->magic1 = TL_SECURE_SOCKET_STATE_DEAD1;
    state->ssl = nullptr;
    state->magic2 = TL_SECURE_SOCKET_STATE_DEAD2;
    mem_free(state);
}

errstack_t *tl_secure_socket_check_host(const tl_secure_socket_state_t *state, const char *host) {
    // The handshake verifies the certificate chain but not whom it names, so a connecting end has
    // to make this call itself before relying on the server's identity.
    tl_secure_socket_state_check(state);
    TL_ASSERT(host != nullptr, "Host is NULL.");
    // This variant returns a reference of our own, hence the free below.
    X509 *certificate = SSL_get1_peer_certificate(state->ssl);
    int matched = 0;
    if (certificate != nullptr) {
        // -2 means that `host` is not an address text: "localhost" gives -2 and is then compared
        // as a name. A numeric address that does not match gives 0 and is not tried as a name.
        matched = X509_check_ip_asc(certificate, host, 0);
        if (matched == -2)  // not an address text: a host name
            matched = X509_check_host(certificate, host, 0, 0, nullptr);
        X509_free(certificate);
    }
    // Only 1 is a match; a missing certificate leaves 0, and OpenSSL's negative error results are
    // refused the same way.
    if (matched == 1)
        return nullptr;
    return es_create(TL_ERROR_AUTHENTICATION, "The server certificate does not match the host \"%s\".", host);
}
