// Encrypted password values: RSA-OAEP unwraps an AES-256-CBC key that decrypts the password.
#include "pgn_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "com_util.h"
#include "log.h"

namespace {

// Turns a stored password value into plain text, given the path of an RSA private key file. The
// in-place entry point checks the prefix, reads the key file under strict checks and hands both to
// the decryption step. That step splits the value at the first '|': the left part is unwrapped
// with RSA into an AES key and IV, which then decrypt the right part. Steps report failure by
// throwing std::runtime_error, and the in-place entry point turns that into a log line and a false
// result, leaving the password as it was.
constexpr size_t kKeyBlockSize = 48;
constexpr size_t kMaxKeyFileSize = 65536;

// Being noreturn, it lets callers go on after a failed check as if the check had passed. The
// message is followed by the queued OpenSSL errors, so it should run before other OpenSSL calls
// add to that queue.
[[noreturn]] void fail_openssl(const std::string &what) {
    throw std::runtime_error(what + pgn_openssl_error_text());
}

// A PEM key that asks for a passphrase is refused instead of prompting on the terminal.
int no_passphrase(char *, int, int, void *) { return -1; }

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Wipes a byte vector when it goes out of scope.
struct WipeOnExit {
    // Held by reference, so the wiper must be declared after its vector: it is then destroyed
    // first, while the bytes still exist. It also runs when an exception leaves the scope.
    std::vector<uint8_t> &bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// Prints the OpenSSL error queue into a memory BIO and copies the text out. Printing empties the
// queue, and the early return clears it too, so old errors do not turn up in a later message.
std::string pgn_openssl_error_text() {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        ERR_clear_error();
        return "";
    }
    ERR_print_errors(bio.get());
    char *data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text has to be copied before the BIO
    // is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, size_t(n)) : std::string();
}

// Reads a PEM private key from memory; pem needs no terminating zero because the length is passed.
// A key of another type, such as an EC key, parses but is refused by the type check.
pgn_pkey_ptr pgn_load_rsa_key(const char *pem, size_t length) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, int(length)));
    if (!bio || length > size_t(INT32_MAX)) fail_openssl("Could not get RSA key. ");
    pgn_pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) fail_openssl("Could not get RSA key. ");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) fail_openssl("Could not get EVP_PKEY from RSA key. ");
    return key;
}

std::vector<uint8_t> pgn_base64_decode(const char *text, size_t n) {
    if (n > size_t(INT32_MAX)) throw std::runtime_error("Unable to decode string. (error -1) text too long");
    // Each 4 characters give 3 bytes, and '=' padding is counted as data: "QUI=" yields 'A', 'B'
    // and a zero byte. Callers have to drop such trailing zeros themselves.
    const int expected = int(3 * (n / 4));
    // One spare byte so that an empty text still has storage.
    std::vector<uint8_t> out(size_t(expected) + 1, 0);
    const int rc = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text), int(n));
    if (rc < 0) {
        OPENSSL_cleanse(out.data(), out.size());
        throw std::runtime_error("Unable to decode string. (error " + std::to_string(rc) + ") " +
                                 pgn_openssl_error_text());
    }
    // EVP_DecodeBlock trims white space at the ends, so it can return less than expected. "QUJD"
    // with four spaces after it has n = 8 and expects 6 bytes, but only 3 are decoded.
    if (rc != expected) {
        OPENSSL_cleanse(out.data(), out.size());
        throw std::runtime_error("Decoded " + std::to_string(rc) + " bytes when " + std::to_string(expected) +
                                 " bytes were expected");
    }
    out.resize(size_t(expected));
    return out;
}

// Returns a buffer of the size OpenSSL asks for, not of the plain text; the real length goes to
// plain_length if that is not null. The caller has to wipe the whole buffer.
std::vector<uint8_t> pgn_rsa_decrypt(EVP_PKEY *key, const std::vector<uint8_t> &cipher, size_t *plain_length) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) fail_openssl("No EVP context. ");
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) fail_openssl("Unable to initialise RSA decryption. ");
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0) fail_openssl("Unable to set RSA padding. ");
    // Base64 leaves the padding's zero bytes behind the ciphertext.
    const size_t in_length = cipher.size() / 64 * 64;
    size_t out_length = 0;
    // With a null output buffer the call only reports the largest size the result can need, and
    // the second call then decrypts.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_length, cipher.data(), in_length) <= 0)
        fail_openssl("Unable to get length of decrypted string. ");
    std::vector<uint8_t> out(out_length, 0);
    size_t plain = out_length;
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &plain, cipher.data(), in_length) <= 0) {
        OPENSSL_cleanse(out.data(), out.size());
        fail_openssl("Unable to decrypt string. ");
    }
    if (plain_length != nullptr) *plain_length = plain;
    return out;
}

std::string pgn_aes_decrypt(const std::vector<uint8_t> &cipher, const uint8_t key[32], const uint8_t iv[16]) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail_openssl("No EVP context. ");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        fail_openssl("Unable to initialise AES encryption. ");
    const size_t a = cipher.size();
    const size_t r = a % 16;
    // Leaves at least one block of room beyond the input that is decrypted. For a = 33, r is 1: 32
    // bytes are decrypted and 33 + 31 = 64 are reserved. For a = 48, r is 0 and 64 are reserved.
    const size_t reserved = r != 0 ? a + (32 - r) : a + 16;
    std::vector<uint8_t> out(reserved, 0);
    WipeOnExit wipe{out};
    int first = 0;
    // The r bytes left over are base64 padding zeros, not ciphertext. Passing them on would leave
    // a partial block and make the final call fail.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &first, cipher.data(), int(a - r)) != 1)
        fail_openssl("Unable to decrypt text using AES. ");
    int last = 0;
    // Checks and strips the PKCS#7 padding, so a wrong key or IV usually shows up here.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + first, &last) != 1)
        fail_openssl("Unable to finalise AES decryption. ");
    const size_t total = size_t(first) + size_t(last);
    if (total > reserved) {
        throw std::runtime_error("Decrypted text exceeded size of target buffer. (" + std::to_string(total) + " > " +
                                 std::to_string(reserved) + ")");
    }
    // The string is built before the wiper clears out, so the caller receives the only remaining
    // copy and has to wipe it.
    return std::string(reinterpret_cast<const char *>(out.data()), total);
}

// Expects the value with its 4-character prefix, which is skipped here without being compared.
std::string pgn_decrypt_password(const char *key, size_t key_length, const char *value, size_t value_length) {
    if (value_length < 4) throw std::runtime_error("The encrypted value is shorter than its prefix.");
    const std::string rest(value + 4, value_length - 4);
    pgn_pkey_ptr rsa = pgn_load_rsa_key(key, key_length);
    const size_t bar = rest.find('|');
    const std::string wrapped = rest.substr(0, bar);
    // Without a '|' the whole rest is taken as the wrapped key and the ciphertext is empty; the
    // AES step then fails for want of a final block.
    const std::string encrypted = bar == std::string::npos ? std::string() : rest.substr(bar + 1);

    const std::vector<uint8_t> wrapped_bytes = pgn_base64_decode(wrapped.data(), wrapped.size());
    size_t plain = 0;
    std::vector<uint8_t> block = pgn_rsa_decrypt(rsa.get(), wrapped_bytes, &plain);
    WipeOnExit wipe{block};
    // A smaller key than the one the format was made for could leave the block short.
    if (plain < kKeyBlockSize) {
        throw std::runtime_error("Unwrapped key holds " + std::to_string(plain) + " bytes when " +
                                 std::to_string(kKeyBlockSize) + " bytes are needed");
    }
    const std::vector<uint8_t> cipher = pgn_base64_decode(encrypted.data(), encrypted.size());
    // Bytes 0 to 31 of the block are the AES key and bytes 32 to 47 the IV; anything after that is
    // ignored.
    return pgn_aes_decrypt(cipher, block.data(), block.data() + 32);
}

// Zeroes the characters but keeps the string's length.
void pgn_wipe(std::string &secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string pgn_read_password_key(const std::string &path) {
    if (path.empty()) throw std::runtime_error("No key for encrypted passwords: PASSWORD_KEY_FILE is not set.");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw std::runtime_error(com_format("Unable to open password key file %s: %s", path.c_str(), strerror(errno)));
    }
    struct stat st {};
    std::string why;
    // Checks the open descriptor rather than the path, so the file examined is the one that is
    // read. Mode 0600 passes, while 0640 and 0604 are refused.
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        why = com_format("group or others may read it (mode %04o)", unsigned(st.st_mode & 07777));
    } else if (size_t(st.st_size) > kMaxKeyFileSize) {
        why = "it is larger than 64 KiB";
    }
    if (!why.empty()) {
        ::close(fd);
        const std::string text = com_format("Refusing password key file %s: %s.", path.c_str(), why.c_str());
        PGN_LOG(PGN_LOG_ERROR, "%s\n", text.c_str());
        throw std::runtime_error(text);
    }
    std::string key(size_t(st.st_size), '\0');
    size_t done = 0;
    const char *failure = nullptr;
    while (done < key.size() && failure == nullptr) {
        // A read may return fewer bytes than asked for, so the loop continues at done until the
        // size from fstat is reached. EINTR just retries.
        const ssize_t n = ::read(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = strerror(errno);
        else if (n == 0) failure = "the file shrank while it was read";
        else done += size_t(n);
    }
    ::close(fd);
    if (failure != nullptr) {
        pgn_wipe(key);
        throw std::runtime_error(com_format("Unable to read password key file %s: %s", path.c_str(), failure));
    }
    return key;
}

// Returns true only if the password was replaced. False covers both a value without the prefix and
// a failed decryption; in both cases password is unchanged.
bool pgn_decrypt_password_in_place(std::string &password, const std::string &key_file) {
    if (password.size() < 4 || password.compare(0, 4, PGN_ENCRYPTED_PREFIX) != 0) return false;
    std::string key;
    try {
        key = pgn_read_password_key(key_file);
        std::string plain = pgn_decrypt_password(key.data(), key.size(), password.data(), password.size());
        pgn_wipe(key);
        // The old value is wiped only after decryption has succeeded, because the failure path
        // still needs it.
        pgn_wipe(password);
        password = std::move(plain);
        return true;
    } catch (const std::runtime_error &e) {
        pgn_wipe(key);
        PGN_LOG(PGN_LOG_INFO, "Password could not be decrypted, using as-is. %s\n", e.what());
        return false;
    }
}
