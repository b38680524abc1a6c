// Whole files as byte vectors, and OpenSSL's MD5 as an independent check of the
// digests the library writes.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// Damage at a known place: XORs 0x5A into the bytes `from` to `to` (exclusive) after
// the start of `marker` wherever it occurs in a regular file below `dir`. Whether any
// file held it.
inline bool damage_after(const std::string &dir, const std::vector<uint8_t> &marker, size_t from, size_t to) {
    bool damaged = false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::vector<uint8_t> bytes = read_file(entry.path().string());
        const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
        if (at == bytes.end() || static_cast<size_t>(bytes.end() - at) < to)
            continue;
        for (size_t i = from; i < to; ++i)
            at[static_cast<std::ptrdiff_t>(i)] ^= 0x5A;
        write_file(entry.path().string(), bytes);
        damaged = true;
    }
    return damaged;
}

inline std::vector<uint8_t> openssl_md5(const uint8_t *data, size_t n) {
    std::vector<uint8_t> digest(16);
    unsigned int size = 0;
    EVP_Digest(data, n, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

}  // namespace tl_test
