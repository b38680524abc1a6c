/*
 * Hands out RSA keys by name and size from a directory of PEM files, generating a key when its
 * file is not there yet. The cache step yields a path, and the key is then parsed from that path
 * even if this process has just generated it, so one that lost the race to create the file still
 * uses the winner's key. An empty path or a null key carries a failure up to the caller.
 */
#include "support/test_keys.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace tl_test {
namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

bool write_pem(const std::string &path, EVP_PKEY *key, KeyFormat format) {
    // O_EXCL turns an existing file into a failure, so a caller must unlink the destination or
    // choose a fresh name first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    Bio bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        return false;
    }
    const int written = format == KeyFormat::traditional
                            ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return written == 1 && BIO_flush(bio.get()) == 1;
}

EVP_PKEY *read_pem(const std::string &path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// The cached key file for `name`, made when missing. Concurrent test processes may both
// make it; the first link wins and the others read that one, so a name never changes key.
std::string cached_key_file(const std::string &name, int bits) {
    const std::string dir = TL_TEST_KEY_DIR;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    const std::string file = dir + "/" + name + "-" + std::to_string(bits) + ".pem";
    if (::access(file.c_str(), R_OK) == 0)
        return file;
    EVP_PKEY *key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key == nullptr)
        return "";
    std::ostringstream tmp;
    // Process and thread number keep concurrent makers from writing to the same temporary file.
    tmp << file << ".tmp." << ::getpid() << "." << std::this_thread::get_id();
    const bool made = write_pem(tmp.str(), key, KeyFormat::pkcs8);
    EVP_PKEY_free(key);
    // link() refuses an existing target where rename() would replace it. EEXIST counts as success
    // because another maker's finished file is already in place.
    const bool linked = made && (::link(tmp.str().c_str(), file.c_str()) == 0 || errno == EEXIST);
    ::unlink(tmp.str().c_str());
    return linked ? file : "";
}

}  // namespace

EVP_PKEY *rsa_key(const std::string &name, int bits) {
    const std::string file = cached_key_file(name, bits);
    return file.empty() ? nullptr : read_pem(file);
}

bool write_rsa_key(const std::string &name, const std::string &dest, int bits, KeyFormat format) {
    EVP_PKEY *key = rsa_key(name, bits);
    if (key == nullptr)
        return false;
    ::unlink(dest.c_str());
    const bool written = write_pem(dest, key, format);
    EVP_PKEY_free(key);
    return written;
}

}  // namespace tl_test
