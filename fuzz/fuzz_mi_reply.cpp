// libFuzzer target over MI reply decoding: byte 0 picks a row of the message table, the rest
// is the payload as it arrives from the appliance (header, then the reply record). Whatever
// the bytes, decoding must not crash, over-read or allocate beyond the payload's size; a
// record that decodes must encode again and decode to the same bytes, and free cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mi_comm.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void release(mi_xdr_proc_t routine, void *rec) {
    XDR xdrs{};
    xdrs.x_op = XDR_FREE;
    routine(&xdrs, rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4097) return 0;
    const mi_msg_desc_t &row = mi_msg_table[data[0] % MI_MSG_COUNT];
    // Odd selectors read the request layout, which the appliance decodes the same way.
    const bool request = (data[0] / MI_MSG_COUNT) % 2 == 1;
    const mi_xdr_proc_t routine = request ? row.xdr_request : row.xdr_reply;
    const uint32_t rec_size = request ? row.request_size : row.reply_size;
    if (routine == nullptr) return 0;
    // An exact-size heap copy: reading past the payload is a crash under AddressSanitizer.
    std::vector<uint8_t> payload(data + 1, data + size);
    std::vector<uint8_t> rec(rec_size, 0);
    mi_header_t hdr{};
    if (!mi_decode(payload.data(), payload.size(), &hdr, routine, rec.data())) return 0;

    std::vector<uint8_t> wire(4096, 0);
    const size_t used = mi_encode(wire.data(), wire.size(), &hdr, routine, rec.data());
    require(used > 0 && used <= payload.size());
    std::vector<uint8_t> again(rec_size, 0);
    mi_header_t hdr2{};
    require(mi_decode(wire.data(), used, &hdr2, routine, again.data()));
    std::vector<uint8_t> wire2(4096, 0);
    require(mi_encode(wire2.data(), wire2.size(), &hdr2, routine, again.data()) == used);
    require(std::memcmp(wire.data(), wire2.data(), used) == 0);
    release(routine, rec.data());
    release(routine, again.data());
    return 0;
}
