// libFuzzer target over the decompress path: a compressed block is remote input.
//
// Each input is used twice:
//  1. as a block itself, decompressed into a destination whose size comes from the
//     first two input bytes (so headers that claim more than the destination holds
//     are exercised);
//  2. with its first byte choosing an algorithm and version and the rest taken as a
//     body, sealed under a header with correct CRCs, so that every decoder sees
//     arbitrary bodies behind a header that passes all checks.
// Every buffer is an exact-size heap copy: any access outside it is a crash under
// AddressSanitizer (the fuzz build adds it). A successful decompression must report
// exactly the header's length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errstack.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "memory/usebanks.h"
#include "fuzz_support.h"

namespace {

constexpr uwide kMaxDestination = 1 << 16;  // larger sizes only slow the run

// A heap copy of exactly `n` bytes (at least one byte allocated, so never NULL).
std::unique_ptr<uint8_t[]> copy_of(const uint8_t *data, size_t n) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0)
        std::memcpy(out.get(), data, n);
    return out;
}

void decompress_block(const uint8_t *block, size_t block_size, uwide destination_size) {
    std::unique_ptr<uint8_t[]> destination(new uint8_t[destination_size == 0 ? 1 : destination_size]);
    uwide length = 0;
    errstack_t *error = compress_buffer_decompress(block, block_size, destination.get(), destination_size, &length);
    if (error != nullptr) {
        const int32_t code = es_get_code(error);
        require(code >= 1 && code <= 5);
        es_destroy(error);
        return;
    }
    uwide uncompressed = 0, total = 0;
    errstack_t *lengths = compress_header_read_lengths(block, block_size, &uncompressed, &total);
    require(lengths == nullptr);
    require(length <= destination_size);
    require(total <= block_size);
    // A stored block yields its compressed length, a compressed one its uncompressed length.
    require(length == (block[1] == 0 ? total - COMPRESS_HEADER_SIZE : uncompressed));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, UINT64_MAX))
        std::abort();
    es_initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    // 1. The input as a block.
    {
        const uwide destination_size = (uwide{data[0]} << 8 | data[1]) % kMaxDestination;
        auto block = copy_of(data, size);
        decompress_block(block.get(), size, destination_size);
        // Also with the block's own claim as the destination size.
        uwide uncompressed = 0;
        errstack_t *error = compress_header_read_lengths(block.get(), size, &uncompressed, nullptr);
        if (error == nullptr && uncompressed <= kMaxDestination)
            decompress_block(block.get(), size, uncompressed);
        if (error != nullptr)
            es_destroy(error);
        error = compress_buffer_verify(block.get(), size, uncompressed);
        if (error != nullptr)
            es_destroy(error);
    }
    // 2. An arbitrary body under a sound header. Byte 0: algorithm (low 4 bits),
    // version (bit 4), uncompressed CRC (bit 5); bytes 1-2: how much longer than the
    // body the uncompressed length is (below 4096).
    {
        const uint32_t algorithm = data[0] & 0x0F;
        const uint32_t version = (data[0] & 0x10) != 0 ? 3 : 2;
        const bool uncompressed_crc = (data[0] & 0x20) != 0;
        const uint8_t *body = data + 3;
        const size_t body_size = size - 3;
        const uwide uncompressed = body_size + ((uwide{data[1]} << 8 | data[2]) % 4096);
        const size_t block_size = COMPRESS_HEADER_SIZE + body_size;
        auto block = std::unique_ptr<uint8_t[]>(new uint8_t[block_size]);
        compress_header header;
        compress_header_init(&header, version, algorithm, 0);
        // The uncompressed CRC is taken over zeros: what matters is that it is checked.
        auto zeros = std::unique_ptr<uint8_t[]>(new uint8_t[uncompressed + 1]());
        compress_header_set(&header, version, algorithm != 0, uncompressed_crc, true, zeros.get(), uncompressed,
                            body, body_size);
        compress_header_write(&header, block.get());
        compress_header_retire(&header);
        std::memcpy(block.get() + COMPRESS_HEADER_SIZE, body, body_size);
        decompress_block(block.get(), block_size, uncompressed);
    }
    return 0;
}
