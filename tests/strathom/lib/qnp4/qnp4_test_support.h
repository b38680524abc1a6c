// Support of the QNP4 message tests: a client and a server transaction over a
// loopback pair (the writer is the server side, the reader the client side), raw
// frames and bodies built independently of the writers, and parsed chunklets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "net/transact.h"
#include "strathom/lib/engine/trans_test_support.h"

namespace tl_test {

// Big-endian byte builder for hand-made messages.
struct WireBytes {
    std::vector<uint8_t> v;
    WireBytes &u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    WireBytes &be16(uint16_t x) { return u8(static_cast<uint8_t>(x >> 8)).u8(static_cast<uint8_t>(x)); }
    WireBytes &be32(uint32_t x) { return be16(static_cast<uint16_t>(x >> 16)).be16(static_cast<uint16_t>(x)); }
    WireBytes &be64(uint64_t x) { return be32(static_cast<uint32_t>(x >> 32)).be32(static_cast<uint32_t>(x)); }
    WireBytes &raw(const std::vector<uint8_t> &x) {
        v.insert(v.end(), x.begin(), x.end());
        return *this;
    }
    WireBytes &text(const std::string &x) {
        v.insert(v.end(), x.begin(), x.end());
        return *this;
    }
    WireBytes &zeros(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
};

inline uint32_t be32_at(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}
inline uint16_t be16_at(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint16_t>(v[at] << 8 | v[at + 1]);
}

// A hash of `width` bytes starting at `seed`.
inline std::vector<uint8_t> hash_bytes(uint32_t width, uint8_t seed) {
    std::vector<uint8_t> h(width);
    for (uint32_t i = 0; i < width; ++i)
        h[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// A plain chunklet of `length` bytes (data may be NULL) with a 20-byte hash.
inline sq_parsed_chunklet plain_chunklet(uint32_t length, uint8_t seed, const void *data = nullptr,
                                         uint32_t filter = 0) {
    sq_parsed_chunklet c{};
    std::vector<uint8_t> h = hash_bytes(20, seed);
    sq_parsed_chunklet_init_checked(&c, data, length, 0, length, length, SQ_PARSED_CHUNKLET_SKIPPED_FILTER, filter,
                                    0, h.data(), h.size());
    return c;
}

// Tests over one transaction pair: the server side writes, the client side reads.
class Qnp4PairTest : public TransPairTest {
protected:
    // Ends the writer's side and hands back every byte that arrived on `channel`.
    std::vector<uint8_t> wire(uint32_t channel) {
        tr_end(server_);
        tr_wait_end(client_);
        std::vector<uint8_t> bytes(transact_get_available(client_, channel));
        if (!bytes.empty())
            transact_read_available(client_, channel, bytes.data(), bytes.size());
        return bytes;
    }
    // Puts raw bytes on the reader's channel and ends the writer's side.
    void feed(uint32_t channel, const std::vector<uint8_t> &bytes) {
        if (!bytes.empty())
            tr_write(server_, channel, bytes.data(), bytes.size());
        tr_end(server_);
    }
    // The next `n` bytes on the reader's channel as text (what follows a message).
    std::string next_text(uint32_t channel, size_t n) {
        std::string text(n, '\0');
        bool complete = false;
        uint64_t count = 0;
        errstack_t *error = transact_read(client_, channel, text.data(), n, &complete, &count);
        EXPECT_TRUE(ok(error));
        EXPECT_TRUE(complete);
        return text;
    }
    // Completes the transaction on both sides.
    void finish_both() {
        if (!server_->eot)
            tr_end(server_);
        if (!client_->eot)
            tr_end(client_);
        tr_wait_end(client_);
        tr_wait_end(server_);
        tr_finish(client_);
        tr_finish(server_);
    }
};

}  // namespace tl_test
