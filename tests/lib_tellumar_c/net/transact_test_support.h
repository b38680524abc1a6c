// Helpers of the transaction tests: a connected pair of connections over loopback,
// transactions over it with a server half on a thread of its own, and a raw parcel
// builder and reader that compute the CRCs with zlib, independently of the library's
// own parcel code.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "net_test_support.h"
#include "support/errstack_checks.h"

namespace tl_test {

// A client connection and the server's accepted end on 127.0.0.1.
class ConnectionPair {
public:
    void open() {
        listener_ = listen_loopback(&port_);
        ASSERT_NE(listener_, nullptr);
        ASSERT_TRUE(ok(cs_connect("127.0.0.1", port_, 10000, nullptr, nullptr, &client)));
        ASSERT_TRUE(ok(cs_accept(listener_, 10000, nullptr, &server)));
    }
    void close() {
        if (client != nullptr)
            discard(cs_destroy(client));
        if (server != nullptr)
            discard(cs_destroy(server));
        if (listener_ != nullptr)
            tl_socket_close(listener_);
        client = server = nullptr;
        listener_ = nullptr;
    }
    cs_t *client = nullptr;
    cs_t *server = nullptr;

private:
    static void discard(errstack_t *error) {
        if (error != nullptr)
            es_destroy(error);
    }
    tl_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
};

// A client and a server transaction over a ConnectionPair, and a server half run on a
// thread of its own. Fixtures open it in their SetUp and close it in their TearDown.
class TransactionPair {
public:
    void open_transactions() {
        pair_.open();
        client_ = transact_create(pair_.client);
        server_ = transact_create(pair_.server);
    }
    // Waits for a server half still running, then destroys both ends.
    void close_transactions() {
        if (running_.valid())
            running_.wait();
        if (client_ != nullptr)
            transact_destroy(client_);
        if (server_ != nullptr)
            transact_destroy(server_);
        client_ = server_ = nullptr;
        pair_.close();
    }
    // Runs a server half on its own thread; a raised transaction failure reads -1.
    void serve(std::function<int32_t()> half) {
        running_ = std::async(std::launch::async, [half] {
            try {
                return half();
            } catch (const tl::TransactError &) {
                return -1;
            }
        });
    }
    int32_t served() { return running_.get(); }
    // A fresh connection pair with new transactions (a dropped or refused connection
    // is not reused).
    void reconnect() {
        if (client_ != nullptr)
            transact_destroy(client_);
        if (server_ != nullptr)
            transact_destroy(server_);
        pair_.close();
        open_transactions();
    }

    ConnectionPair pair_;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
    std::future<int32_t> running_;
};

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t zcrc(const uint8_t *data, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// Fields of a plain (unenciphered) parcel.
struct RawParcel {
    uint32_t number = 0;
    uint32_t transaction = 1;
    uint16_t channel = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> data;
    // Overrides for malformed parcels.
    bool declare_length = false;
    uint32_t declared_length = 0;
    bool bad_header_crc = false;
    bool bad_trailer = false;
};

// Builds the wire bytes of a plain parcel (block length 8, prefix 4).
inline std::vector<uint8_t> build_parcel(const RawParcel &p) {
    const size_t k = p.data.size();
    const size_t pad = (8 - (k + 4) % 8) % 8;
    std::vector<uint8_t> out(4 + 20 + k + pad + 4, 0);
    out[0] = 0x11, out[1] = 0x22, out[2] = 0x33, out[3] = 0x44;
    uint8_t *h = out.data() + 4;
    put_be32(h, p.number);
    put_be32(h + 4, p.transaction);
    h[8] = static_cast<uint8_t>(p.channel >> 8), h[9] = static_cast<uint8_t>(p.channel);
    h[10] = static_cast<uint8_t>(p.flags >> 8), h[11] = static_cast<uint8_t>(p.flags);
    put_be32(h + 12, p.declare_length ? p.declared_length : static_cast<uint32_t>(k));
    put_be32(h + 16, zcrc(out.data(), 20) ^ (p.bad_header_crc ? 1u : 0u));
    if (k > 0)
        std::memcpy(out.data() + 24, p.data.data(), k);
    for (size_t i = 0; i < pad; ++i)
        out[24 + k + i] = static_cast<uint8_t>(0xA0 + i);
    size_t covered = (p.flags & 8) != 0 ? 24 : 24 + k + pad;
    put_be32(out.data() + 24 + k + pad, zcrc(out.data(), covered) ^ (p.bad_trailer ? 1u : 0u));
    return out;
}

// One parcel as read from the wire, with its CRCs checked here.
struct ReadParcel {
    uint32_t number = 0, transaction = 0, length = 0;
    uint16_t channel = 0, flags = 0;
    size_t total = 0;
    std::vector<uint8_t> data;
    bool header_ok = false, trailer_ok = false;
};

// Reads one plain parcel from `connection`.
inline bool read_raw_parcel(cs_t *connection, ReadParcel *parcel) {
    std::vector<uint8_t> bytes(24);
    if (cs_read(connection, bytes.data(), 24) != 24)
        return false;
    const uint8_t *h = bytes.data() + 4;
    parcel->number = get_be32(h);
    parcel->transaction = get_be32(h + 4);
    parcel->channel = static_cast<uint16_t>(h[8] << 8 | h[9]);
    parcel->flags = static_cast<uint16_t>(h[10] << 8 | h[11]);
    parcel->length = get_be32(h + 12);
    parcel->header_ok = get_be32(h + 16) == zcrc(bytes.data(), 20);
    const size_t k = parcel->length;
    const size_t pad = (8 - (k + 4) % 8) % 8;
    bytes.resize(24 + k + pad + 4);
    if (cs_read(connection, bytes.data() + 24, static_cast<int64_t>(k + pad + 4)) != static_cast<int64_t>(k + pad + 4))
        return false;
    parcel->total = bytes.size();
    parcel->data.assign(bytes.begin() + 24, bytes.begin() + 24 + static_cast<std::ptrdiff_t>(k));
    size_t covered = (parcel->flags & 8) != 0 ? 24 : 24 + k + pad;
    parcel->trailer_ok = get_be32(bytes.data() + 24 + k + pad) == zcrc(bytes.data(), covered);
    return true;
}

// Reads parcels until (and including) the EOT.
inline std::vector<ReadParcel> read_until_eot(cs_t *connection) {
    std::vector<ReadParcel> parcels;
    for (;;) {
        ReadParcel parcel;
        if (!read_raw_parcel(connection, &parcel)) {
            ADD_FAILURE() << "connection ended before the EOT";
            return parcels;
        }
        parcels.push_back(parcel);
        if ((parcel.flags & 4) != 0)
            return parcels;
    }
}

}  // namespace tl_test
