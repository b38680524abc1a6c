// libFuzzer target over the LZJB encoder: any input compresses into a body no longer
// than the capacity it was given, and a body it answers decodes back to the input.
//
// Byte 0 chooses the capacity as a fraction of the source (the rest of the input):
// 255 gives the whole source length, smaller values make the encoder give up midway.
// Every buffer is an exact-size heap copy: any access outside it is a crash under
// AddressSanitizer (the fuzz build adds it).
#include <cstdint>
#include <cstring>
#include <memory>

#include "compress/cf_lzjb.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const size_t source_size = size - 1;
    std::unique_ptr<uint8_t[]> source(new uint8_t[source_size == 0 ? 1 : source_size]);
    if (source_size > 0)
        std::memcpy(source.get(), data + 1, source_size);
    const uwide capacity = source_size * (uwide{data[0]} + 1) / 256;
    std::unique_ptr<uint8_t[]> body(new uint8_t[capacity == 0 ? 1 : capacity]);
    uwide body_size = 0;
    if (!cf_lzjb_compress(source.get(), source_size, body.get(), capacity, &body_size))
        return 0;
    require(body_size < capacity && body_size < source_size);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body_size == 0 ? 1 : body_size]);
    std::memcpy(exact.get(), body.get(), body_size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[source_size]);
    require(cf_lzjb_decompress(exact.get(), body_size, out.get(), source_size));
    require(std::memcmp(out.get(), source.get(), source_size) == 0);
    return 0;
}
