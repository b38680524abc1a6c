// Whole files as byte vectors, and OpenSSL's MD5 as an independent check of the
// digests the library writes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tl_test {

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> openssl_md5(const uint8_t *data, size_t n) {
    std::vector<uint8_t> digest(16);
    unsigned int size = 0;
    EVP_Digest(data, n, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

}  // namespace tl_test
