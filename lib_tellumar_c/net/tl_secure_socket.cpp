#include "net/tl_secure_socket.h"

#include <openssl/crypto.h>

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_secure_socket";

namespace {

rope_t *g_version = nullptr;

}  // namespace

rope_t *tl_secure_socket_initialise() {
    if (g_version != nullptr) {
        TL_FAIL("tl_secure_socket_initialise() called twice without finalising.");
        return g_version;
    }
    // The SSL library's own strings load with it when the TLS layer first uses it.
    OPENSSL_init_crypto(
        OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    g_version = rope_create_printf("%s %s", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
    return g_version;
}

void tl_secure_socket_finalise() {
    if (g_version != nullptr)
        rope_destroy(g_version);
    g_version = nullptr;
}

// OpenSSL 1.1 and later release their per-thread state by themselves.
void tl_secure_socket_thread_end() {}
