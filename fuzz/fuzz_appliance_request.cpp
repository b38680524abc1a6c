// libFuzzer target over the appliance emulator's request decoding: the input is an ost_mi
// request payload as a client sends it (MI header, then the request record of the message it
// names). Whatever the bytes, decoding must not crash, over-read or allocate beyond the
// payload; a request that decodes is released cleanly.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "appliance_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // An exact-size heap copy: reading past the payload is a crash under AddressSanitizer.
    std::vector<uint8_t> payload(data, data + size);
    mi_header_t hdr{};
    std::vector<uint8_t> rec;
    const mi_msg_desc_t *row = appliance::decode_request(payload.data(), payload.size(), &hdr, &rec);
    if (row != nullptr && rec.size() != row->request_size) std::abort();
    appliance::release_request(row, &rec);
    return 0;
}
