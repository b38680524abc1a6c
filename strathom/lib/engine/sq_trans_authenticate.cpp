/*
 * Runs both halves of the handshake that settles a connection's security method. The server half
 * writes its method names on channel 5 and its first method on channel 1; the client half answers
 * there and enters the auth_client function for its method, while the server finds the matching
 * list entry and runs the counterpart. A password exchange then moves through channels 2, 3 and 4,
 * where one side's reads mirror the other's writes, so a change of order on one side needs the
 * same change on the other. sha_method_t holds the sizes and ciphers both must agree on, secrets_t
 * the working bytes.
 */
#include "engine/sq_trans_authenticate.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "crypto/cryptmisc.h"
#include "crypto/encrypt.h"
#include "engine/sq_config.h"
#include "engine/sq_credential.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_trans_authenticate";

namespace {

// One row ties the number used in the configuration and credential to the name sent over the
// connection and to the cipher text shown in the log.
struct method_name_t {
    uint32_t number;
    const char *name;
    const char *encryption;
};

// Numbers 2 and 3 have no row, so method_of finds nothing for them. A new method needs a row here
// and a case in the switches of both the client and the server half.
constexpr method_name_t METHODS[] = {
    {SQ_SECURITY_NONE, "None", "Unencrypted"},
    {SQ_SECURITY_SHA_AES, "SHA-AES", "AES-CBC"},
    {SQ_SECURITY_SHA_NONE, "SHA-None", "Unencrypted"},
    {SQ_SECURITY_SHA256_AES256, "SHA256-AES256", "AES256-CBC"},
    {SQ_SECURITY_SHA256_NONE, "SHA256-None", "Unencrypted"},
    {SQ_SECURITY_TLS_SHA256_AES256, "TLS-SHA256-AES256", "TLS-AES256"},
};

const method_name_t *method_of(uint32_t number) {
    for (const method_name_t &method : METHODS)
        if (method.number == number)
            return &method;
    return nullptr;
}

// One of the four password methods.
struct sha_method_t {
    // Selects hash, lengths and cipher together: SHA-1 goes with AES-128, SHA-256 with AES-256.
    // The exchange itself is enciphered in both variants, whatever `aes` says.
    bool sha256;
    bool aes;  // the connection is enciphered after the exchange

    // The cipher runs without padding, so a random number and its digest must together fill whole
    // 16-byte AES blocks. With SHA-1 that is 28 + 20 = 48 bytes, three blocks; with SHA-256 it is
    // 32 + 32 = 64, four blocks.
    uwide random_length() const { return sha256 ? 32 : 28; }
    uwide digest_length() const { return sha256 ? 32 : 20; }
    uwide block_length() const { return random_length() + digest_length(); }  // 48 or 64
    uint32_t cipher() const { return sha256 ? CIPHER_AES256_CBC : CIPHER_AES128_CBC; }
    // A SHA-1 digest has 20 bytes but AES-128 takes 16, so only the first 16 bytes of K or S serve
    // as the key. session_key still hashes all 20 bytes of K.
    uwide key_length() const { return sha256 ? 32 : 16; }
    const char *name() const {
        return sha256 ? (aes ? "SHA256-AES256" : "SHA256-None") : (aes ? "SHA-AES" : "SHA-None");
    }
    // Writes digest_length() bytes to `out`. With `times` 2 the digest is itself digested, which
    // is how the client gets K from the password in one call.
    void digest(const void *data, uwide length, uint8_t *out, uint64_t times = 1) const {
        if (sha256)
            cryptmisc_sha256_iterated(data, length, times, out);
        else
            cryptmisc_sha1_iterated(data, length, times, out);
    }
    // Enciphers or deciphers in place; a cipher failure zeroes the buffer.
    bool crypt(uint8_t action, const uint8_t *key, uint8_t *buffer, uwide length) const {
        return encrypt_process_in_place(cipher(), action, key, key_length(), buffer, length);
    }
    // S = H(K, X, Y).
    void session_key(const uint8_t *k, const uint8_t *x, const uint8_t *y, uint8_t *s) const {
        // Sized for SHA-256, where 32 + 32 + 32 = 96 bytes are used. With SHA-1 the parts are
        // packed without gaps into the first 20 + 28 + 28 = 76, and only those are hashed; both
        // sides must use the same layout or their keys differ.
        uint8_t all[32 + 32 + 32];
        std::memcpy(all, k, digest_length());
        std::memcpy(all + digest_length(), x, random_length());
        std::memcpy(all + digest_length() + random_length(), y, random_length());
        digest(all, digest_length() + 2 * random_length(), s);
        std::memset(all, 0, sizeof all);
    }
};

// Secrets of one exchange, wiped when it ends.
struct secrets_t {
    // `x` is the client's random number and `y` the server's. `hp` is filled by the client alone,
    // since the server works from K. `block` is reused for each message, at most 64 bytes long.
    uint8_t x[32] = {};
    uint8_t y[32] = {};
    uint8_t k[32] = {};
    uint8_t hp[32] = {};
    uint8_t s[32] = {};
    uint8_t block[64] = {};
    ~secrets_t() {
        // Writing through a volatile pointer keeps the compiler from dropping stores to an object
        // that is about to end. As a destructor this also runs when a read or write throws out of
        // the exchange.
        volatile uint8_t *p = x;
        for (uwide i = 0; i < sizeof(secrets_t); ++i)
            p[i] = 0;
    }
};

// The text ended on `channel`; a connection that breaks off throws as the read does,
// its rope freed first.
std::string read_ended(transact_t *transaction, uint32_t channel, uint64_t max) {
    // The text is gathered in a rope and copied out by length, not as a C string, because
    // enciphered blocks may contain zero bytes. The rope is zeroed before it is freed on both the
    // normal and the throwing path.
    rope_t *text = rope_create("");
    try {
        sq_trans_read_text_ended(transaction, channel, max, text);
    } catch (...) {
        rope_zero(text);
        rope_destroy(text);
        throw;
    }
    std::string result(reinterpret_cast<const char *>(rope_get_data(text)), rope_get_length(text));
    rope_zero(text);
    rope_destroy(text);
    return result;
}

void say(transact_t *transaction, uint32_t channel, const char *word) { tr_write_string_end(transaction, channel, word); }

// "Bye" on `channel` and the EOT.
void bye(transact_t *transaction, uint32_t channel) {
    // The peer compares the text of the channel with "Bye" and gives up without an answer, so the
    // transaction can be ended right after it.
    say(transaction, channel, "Bye");
    tr_end(transaction);
}

// The argument names the channel of the bad answer, as in "Auth.Chan2".
constexpr const char *INCORRECT_RESPONSE = "The server returned an incorrect response in %s.";

// ---- Client exchanges -----------------------------------------------------------------

errstack_t *auth_client_none(transact_t *transaction, const sq_credential_t *credential) {
    if (sq_credential_get_password(credential)[0] != '\0') {
        bye(transaction, 1);
        return es_create(SQ_ERROR_AUTHENTICATION,
                         "You provided a password, but the server is using the None security\nmethod and does not "
                         "perform any authentication or channel encryption.\nAborting, in case you were relying on "
                         "getting a secure connection.\nTo connect to this server, do not provide a password.");
    }
    say(transaction, 1, "OK");
    // Waits for the server's EOT before sending its own, because the server's None case sends
    // first and then waits. If both sides waited first, neither EOT would be sent.
    tr_wait_end(transaction);
    tr_end(transaction);
    tr_finish(transaction);
    return nullptr;
}

errstack_t *auth_client_sha(transact_t *transaction, const sq_credential_t *credential, const sha_method_t &m) {
    const char *password = sq_credential_get_password(credential);
    const uwide password_length = tl_string_length(password);
    // An empty password is refused before "OK" is sent, so the server reads "Bye" on channel 1 and
    // does not enter its half of the exchange.
    if (password_length == 0) {
        bye(transaction, 1);
        return es_create(SQ_ERROR_AUTHENTICATION,
                         "The server uses the %s security method, which requires\na password. However, you did not "
                         "provide a password, so the\ncommunication failed.",
                         m.name());
    }
    say(transaction, 1, "OK");
    secrets_t v;
    // A new X for each connection makes the challenge, and later the session key, differ from
    // those of earlier connections.
    encrypt_random_fill(v.x, m.random_length());
    m.digest(password, password_length, v.hp);
    m.digest(password, password_length, v.k, 2);
    // Builds X;H(X) in place: with SHA-1, X fills bytes 0 to 27 and its digest bytes 28 to 47. The
    // digest lets the server tell a correct K from a wrong one after deciphering.
    std::memcpy(v.block, v.x, m.random_length());
    m.digest(v.x, m.random_length(), v.block + m.random_length());
    if (!m.crypt(CRYPT_ACTION_ENCRYPT, v.k, v.block, m.block_length()))
        return es_create(SQ_ERROR_AUTHENTICATION, "Enciphering the challenge failed.");
    tr_write_end(transaction, 2, v.block, m.block_length());

    const std::string verdict = read_ended(transaction, 2, 1023);
    // The server has already ended its side when it says "Bye", so the client returns without
    // sending a reply.
    if (verdict == "Bye")
        return es_create(SQ_ERROR_AUTHENTICATION,
                         "The server identified the password you provided as incorrect.\n(Note: The password was not "
                         "disclosed to the server).");
    if (verdict != "OK")
        return es_create(SQ_ERROR_NETWORK, INCORRECT_RESPONSE, "Auth.Chan2");

    const std::string answer = read_ended(transaction, 3, 1024);
    // The length must be checked before the copy: the read accepts up to 1024 bytes, while
    // `v.block` holds 64 and the cipher is given exactly block_length().
    if (answer.size() != m.block_length())
        return es_create(SQ_ERROR_NETWORK, INCORRECT_RESPONSE, "Auth.Chan3");
    std::memcpy(v.block, answer.data(), m.block_length());
    if (!m.crypt(CRYPT_ACTION_DECRYPT, v.k, v.block, m.block_length()))
        return es_create(SQ_ERROR_NETWORK, INCORRECT_RESPONSE, "Auth.Chan3");
    std::memcpy(v.y, v.block, m.random_length());
    // A peer that sent the client's own block back would pass the digest test below, since that
    // block is a valid X;H(X) under K. Only this comparison tells such an echo from an answer made
    // with K.
    if (std::memcmp(v.y, v.x, m.random_length()) == 0) {
        bye(transaction, 3);
        return es_create(SQ_ERROR_NETWORK,
                         "The server returned a random number identical to that provided\nby this client. This "
                         "suggests that the server is a spoof server\nthat is attempting a replay attack.\n(Note: The "
                         "password was not disclosed to the server during all this).");
    }
    uint8_t claimed[32];
    m.digest(v.y, m.random_length(), claimed);
    // Deciphering with a different K yields bytes whose second part does not match the digest of
    // the first. A match therefore shows that the server enciphered Y under the same K.
    if (std::memcmp(claimed, v.block + m.random_length(), m.digest_length()) != 0) {
        bye(transaction, 3);
        return es_create(SQ_ERROR_NETWORK,
                         "The server could not prove that it was configured using the password\nyou provided, despite "
                         "its claim of having just authenticated your\npassword. In theory, this means that the server "
                         "to which you connected\ncould be a spoof server. Consequently, the connection was "
                         "aborted.\n(Note: The password was not disclosed to the server during all this).");
    }
    say(transaction, 3, "OK");
    m.session_key(v.k, v.x, v.y, v.s);
    // Removes Y;H(Y) left from the previous step. Without this, the bytes behind a 20-byte SHA-1
    // digest would carry part of the old block into the next message.
    std::memset(v.block, 0, sizeof v.block);
    std::memcpy(v.block, v.hp, m.digest_length());  // SHA-1: 12 zero bytes follow
    // Both hashes send 32 bytes here, two AES blocks, and the server insists on that length. The
    // key is S, which depends on X and Y, so the proof holds for this exchange only.
    if (!m.crypt(CRYPT_ACTION_ENCRYPT, v.s, v.block, 32))
        return es_create(SQ_ERROR_AUTHENTICATION, "Enciphering the password proof failed.");
    tr_write_end(transaction, 4, v.block, 32);

    const std::string last = read_ended(transaction, 4, 1023);
    if (last == "Bye")
        return es_create(SQ_ERROR_NETWORK,
                         "The server rejected the hashed password in Auth.Chan4.\nThis implies an error in the client "
                         "or server software.\n(Note: The password was not disclosed to the server).");
    if (last != "OK")
        return es_create(SQ_ERROR_NETWORK, INCORRECT_RESPONSE, "Auth.Chan4");
    // The server sends its EOT first after its final "OK", so the client waits before it sends its
    // own.
    tr_wait_end(transaction);
    tr_end(transaction);
    // Both sides switch at the same point, after the two EOTs and before tr_finish. If one side
    // switched earlier, the other would read enciphered bytes as plain ones.
    if (m.aes)
        tr_set_encryption(transaction, m.cipher(), v.s, m.key_length());
    tr_finish(transaction);
    return nullptr;
}

errstack_t *auth_client_tls(transact_t *transaction, const sq_credential_t *credential, const char *host) {
    const tl_secure_socket_t *context = sq_credential_get_tls_context(credential);
    TL_ASSERT(context != nullptr, "No security context.");
    say(transaction, 1, "OK");
    // Here the client sends the first EOT and the server waits, the reverse of the other methods.
    // Both EOTs are exchanged in the clear before the TLS handshake begins on the same connection.
    tr_end(transaction);
    tr_wait_end(transaction);
    errstack_t *error = tr_secure_client(transaction, context);
    // The name check needs the certificate received in the handshake, so it follows
    // tr_secure_client and is skipped if that failed. A failed check also skips tr_finish and
    // returns the error.
    if (error == nullptr && host != nullptr)
        error = cs_secure_check_host(transact_get_connection(transaction), host);
    if (error == nullptr)
        tr_finish(transaction);
    return error;
}

// ---- Server exchanges -----------------------------------------------------------------

void severe(log_t *log, const char *format, const char *a, const char *b = "", const char *c = "",
            const char *d = "") {
    // All four arguments are passed whatever the format uses; printf ignores surplus ones. A
    // format may therefore hold at most four conversions, each a %s.
    log_printf_optional(log, LOG_LEVEL_SEVERE, AS_MODULE, format, a, b, c, d);
}

bool auth_server_sha(transact_t *transaction, log_t *log, const sq_security_entry_t *entry, const sha_method_t &m) {
    secrets_t v;
    encrypt_random_fill(v.y, m.random_length());
    // `stored` must hold K, the password digested twice, and at least digest_length() bytes of it.
    // The server can check a client without knowing the password or its single digest.
    std::memcpy(v.k, entry->stored, m.digest_length());
    const char *challenge = m.sha256 ? "AES256(X;H(X))" : "AES(X;H(X))";

    const std::string offer = read_ended(transaction, 2, 1024);
    // Checked before the copy into the 64-byte `v.block`, because the read lets through up to 1024
    // bytes.
    if (offer.size() != m.block_length()) {
        severe(log, "In %s authentication, client provided wrong length %s.", m.name(), challenge);
        bye(transaction, 2);
        return false;
    }
    std::memcpy(v.block, offer.data(), m.block_length());
    if (!m.crypt(CRYPT_ACTION_DECRYPT, v.k, v.block, m.block_length())) {
        severe(log, "In %s authentication, client provided incorrect password (X vs H(X) error).", m.name());
        bye(transaction, 2);
        return false;
    }
    std::memcpy(v.x, v.block, m.random_length());
    if (std::memcmp(v.x, v.y, m.random_length()) == 0) {
        // A replayed or forged challenge is the peer's doing: refused, never an assertion.
        log_printf_optional(log, LOG_LEVEL_FATAL, AS_MODULE,
                            "In a coincidence that defies the imagination, two %s-bit random numbers generated by the "
                            "client and the %s are identical. This suggests very bad random number generation or some "
                            "form of stored-replay attack.",
                            m.sha256 ? "256" : "208", "server");
        bye(transaction, 2);
        return false;
    }
    uint8_t claimed[32];
    m.digest(v.x, m.random_length(), claimed);
    // This is where a wrong password shows: the client's K differs, the deciphered bytes are
    // scrambled and the digest of X does not match. The "Bye" on channel 2 becomes the client's
    // message about an incorrect password.
    if (std::memcmp(claimed, v.block + m.random_length(), m.digest_length()) != 0) {
        severe(log, "In %s authentication, client provided incorrect password (X vs H(X) error).", m.name());
        bye(transaction, 2);
        return false;
    }
    // The verdict on channel 2 goes out before the answer on channel 3, in the order in which the
    // client reads them.
    say(transaction, 2, "OK");
    // Y and its digest overwrite the whole of the client's block, since both messages have
    // block_length() bytes. K is used again, so a client with the right password can decipher it.
    std::memcpy(v.block, v.y, m.random_length());
    m.digest(v.y, m.random_length(), v.block + m.random_length());
    if (!m.crypt(CRYPT_ACTION_ENCRYPT, v.k, v.block, m.block_length())) {
        severe(log, "In %s authentication, enciphering the answer failed.", m.name());
        return false;
    }
    tr_write_end(transaction, 3, v.block, m.block_length());

    const std::string verdict = read_ended(transaction, 3, 1023);
    if (verdict == "Bye") {
        severe(log,
               "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the client had already "
               "provided a valid %s, this is unexpected and suggests an attack or a bug in the %s or client.",
               m.name(), "server", m.sha256 ? "AES256(X,H(X))" : "AES(X,H(X))", "server");
        return false;
    }
    if (verdict != "OK") {
        severe(log, "In %s authentication, the client returned an incorrect response.", m.name());
        return false;
    }
    // Y was sent only under K, so a peer that merely repeated an old challenge cannot compute this
    // key. The argument order must match the client's call.
    m.session_key(v.k, v.x, v.y, v.s);

    const std::string proof = read_ended(transaction, 4, 1024);
    if (proof.size() != 32) {
        severe(log, "In %s authentication, client provided wrong length %s.", m.name(),
               m.sha256 ? "AES256(H(P))" : "AES(H(P))");
        bye(transaction, 4);
        return false;
    }
    std::memcpy(v.block, proof.data(), 32);
    uint8_t check[32] = {};
    if (m.crypt(CRYPT_ACTION_DECRYPT, v.s, v.block, 32))
        m.digest(v.block, m.digest_length(), check);
    if (std::memcmp(check, v.k, m.digest_length()) != 0) {
        severe(log, "In %s authentication, client provided an incorrect H(P).", m.name());
        bye(transaction, 4);
        return false;
    }
    say(transaction, 4, "OK");
    // Sends the EOT first, as the client waits for it before sending its own; the cipher switch
    // follows once both have passed.
    tr_end(transaction);
    tr_wait_end(transaction);
    if (m.aes)
        tr_set_encryption(transaction, m.cipher(), v.s, m.key_length());
    tr_finish(transaction);
    return true;
}

bool auth_server_tls(transact_t *transaction, log_t *log, const sq_security_entry_t *entry) {
    // The client sends its EOT first for this method, so the server waits before answering with
    // its own. The handshake starts only after that.
    tr_wait_end(transaction);
    tr_end(transaction);
    if (errstack_t *error = transact_secure_server(transaction, entry->tls)) {
        // `log` may be null, but the error belongs to this function and is destroyed either way.
        if (log != nullptr)
            log_error_stack(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__, error);
        es_destroy(error);
        return false;
    }
    tr_finish(transaction);
    return true;
}

// The cast is valid only for an array of sq_security_entry_t. The server half calls
// sq_trans_authenticate_methods_text, which asserts the element size, before its own first use of
// this.
const sq_security_entry_t *entry_of(const array_t *list, uwide i) {
    return static_cast<const sq_security_entry_t *>(array_get(list, i));
}

}  // namespace

uint32_t sq_trans_authenticate_method_from_name(const char *text) {
    if (text == nullptr)
        return 0;
    for (const method_name_t &method : METHODS)
        if (tl_string_equal(text, method.name, TL_CASE_INSENSITIVE))
            return method.number;
    return 0;
}

const char *sq_trans_authenticate_method_name(uint32_t number) {
    const method_name_t *method = method_of(number);
    TL_ASSERT(method != nullptr, "Bad security method.");
    // Should TL_ASSERT return, the caller gets an empty string instead of a null pointer being
    // followed.
    return method != nullptr ? method->name : "";
}

const char *sq_trans_authenticate_encryption_name(int32_t number) {
    TL_ASSERT(number != 0, "Invalid security method.");
    TL_ASSERT(number != 2 && number != 3, "Deprecated security method: %d", number);
    TL_ASSERT(number <= 8, "Unhandled security method: %d.", number);
    // A negative number passes the three checks above and becomes a large unsigned one, -1 for
    // example 4294967295. It has no row in METHODS and is caught by the assertion below.
    const method_name_t *method = method_of(static_cast<uint32_t>(number));
    TL_ASSERT(method != nullptr, "Invalid security method.");
    return method != nullptr ? method->encryption : "";
}

void sq_trans_authenticate_methods_text(const array_t *list, rope_t *text) {
    TL_ASSERT(rope_is_empty(text), "Not empty.");
    TL_ASSERT(list->element_size == sizeof(sq_security_entry_t), "Array elements incorrect size.");
    // Entries None and SHA-AES give "None, SHA-AES", in list order. All six names together take 70
    // characters, well within the 255 the client reads.
    for (uwide i = 0; i < array_get_length(list); ++i)
        rope_append_printf(text, i == 0 ? "%s" : ", %s", sq_trans_authenticate_method_name(entry_of(list, i)->method));
}

errstack_t *sq_trans_authenticate_client(transact_t *transaction, const sq_credential_t *credential,
                                         const char *host) {
    sq_credential_check(credential);
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "Authenticate");
        const std::string first = read_ended(transaction, 1, 255);
        rope_t *list = rope_create("");
        sq_trans_read_text(transaction, 5, 255, list);
        const auto method = static_cast<uint32_t>(sq_credential_get_method(credential));
        const char *name = sq_trans_authenticate_method_name(method);
        // The method on channel 1 is enough by itself, so the list on channel 5 need not name it.
        // Both comparisons ignore case, as the server's lookup does.
        const bool chosen = tl_string_equal(name, first.c_str(), TL_CASE_INSENSITIVE) ||
                            tl_string_list_contains(list, name, TL_CASE_INSENSITIVE);
        // The name is written before the auth_client function says "OK" on channel 1. The server
        // reads that "OK" first and then looks at channel 5, where an absent name means its first
        // method.
        if (chosen)
            tr_write_string(transaction, 5, name);
        tr_end_channel(transaction, 5);
        if (!chosen) {
            // The error is set before bye, which may throw; es_keep_first then keeps this message
            // over the one about the connection.
            error = es_create(SQ_ERROR_SECURITY_METHOD,
                              "You specified the \"%s\" security method for this connection.\nHowever, the server "
                              "uses security method(s) \"%s\".",
                              name, rope_is_empty(list) ? first.c_str() : rope_get_string(list));
            // Freed only after the message has been built from it, and before bye, whose exception
            // would otherwise skip this line.
            rope_destroy(list);
            bye(transaction, 1);
            return error;
        }
        rope_destroy(list);
        switch (method) {
        case SQ_SECURITY_NONE:
            error = auth_client_none(transaction, credential);
            break;
        case SQ_SECURITY_SHA_AES:
        case SQ_SECURITY_SHA_NONE:
            error = auth_client_sha(transaction, credential, {false, method == SQ_SECURITY_SHA_AES});
            break;
        case SQ_SECURITY_SHA256_AES256:
        case SQ_SECURITY_SHA256_NONE:
            error = auth_client_sha(transaction, credential, {true, method == SQ_SECURITY_SHA256_AES256});
            break;
        // Of the numbers in METHODS only TLS is left here.
        default:
            error = auth_client_tls(transaction, credential, host);
            break;
        }
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_authenticate_server(transact_t *transaction, log_t *log, const array_t *list) {
    TL_ASSERT(list != nullptr && array_get_length(list) != 0, "No security methods specified.");
    rope_t *text = rope_create("");
    sq_trans_authenticate_methods_text(list, text);
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Virtual %s's security method(s) \"%s\".", "server",
                        rope_get_string(text));
    bool offers_none = false;
    for (uwide i = 0; i < array_get_length(list); ++i)
        offers_none |= entry_of(list, i)->method == SQ_SECURITY_NONE;
    if (offers_none)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The virtual server offers the \"None\" security method: such connections are neither "
                            "authenticated nor encrypted.");
    const sq_security_entry_t *first = entry_of(list, 0);
    // The list is sent ahead of the first method because the client reads channel 1 and then turns
    // to channel 5. These calls return their error instead of throwing, so a failure is logged and
    // ends in an abort.
    errstack_t *error = transact_write_string_end(transaction, 5, rope_get_string(text));
    rope_destroy(text);
    if (error == nullptr)
        error = transact_write_string_end(transaction, 1, sq_trans_authenticate_method_name(first->method));
    if (error != nullptr) {
        if (log != nullptr)
            log_error_stack(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, error);
        es_destroy(error);
        return SQ_SERVER_RESULT_ABORT;
    }
    const std::string answer = read_ended(transaction, 1, 255);
    if (answer == "Bye") {
        severe(log, "The client rejected the security method.", "");
        return SQ_SERVER_RESULT_ABORT;
    }
    if (answer != "OK") {
        severe(log,
               "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting \"OK\" or \"Bye\", "
               "received \"%s\".",
               "server", "server", answer.c_str());
        return SQ_SERVER_RESULT_ABORT;
    }
    uint32_t method = first->method;
    std::string named;
    // Without a name on channel 5 the first configured method stands. A name replaces it, and an
    // unknown one gives 0, which stops the search below and leads to the abort.
    if (transact_get_available(transaction, 5) != 0) {
        rope_t *choice = rope_create("");
        sq_trans_read_text(transaction, 5, 255, choice);
        named = rope_get_string(choice);
        rope_destroy(choice);
        method = sq_trans_authenticate_method_from_name(named.c_str());
    }
    const sq_security_entry_t *entry = nullptr;
    // The client's pick counts only if the list has it. There is no break, so when a method is
    // listed twice the last entry supplies the stored key or TLS settings.
    for (uwide i = 0; i < array_get_length(list) && method != 0; ++i)
        if (entry_of(list, i)->method == method)
            entry = entry_of(list, i);
    if (entry == nullptr) {
        severe(log,
               "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting an authentication "
               "method, received \"%s\".",
               "server", "server", named.c_str());
        return SQ_SERVER_RESULT_ABORT;
    }
    bool done = false;
    switch (method) {
    case SQ_SECURITY_NONE:
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
        done = true;
        break;
    case SQ_SECURITY_SHA_AES:
    case SQ_SECURITY_SHA_NONE:
        done = auth_server_sha(transaction, log, entry, {false, method == SQ_SECURITY_SHA_AES});
        break;
    case SQ_SECURITY_SHA256_AES256:
    case SQ_SECURITY_SHA256_NONE:
        done = auth_server_sha(transaction, log, entry, {true, method == SQ_SECURITY_SHA256_AES256});
        break;
    case SQ_SECURITY_TLS_SHA256_AES256:
        done = auth_server_tls(transaction, log, entry);
        break;
    default:
        // sq_trans_authenticate_method_from_name yields only numbers from METHODS, and each of
        // those has a case above.
        TL_FAIL("Cannot have a deprecated security method here.");
    }
    // The exchange functions write their own reason to the log before they return false.
    if (!done)
        return SQ_SERVER_RESULT_ABORT;
    if (method == SQ_SECURITY_SHA_AES || method == SQ_SECURITY_SHA256_AES256 || method == SQ_SECURITY_TLS_SHA256_AES256)
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "The connection will be encrypted using %s from now on.",
                            sq_trans_authenticate_encryption_name(static_cast<int32_t>(method)));
    return SQ_SERVER_RESULT_OK;
}
