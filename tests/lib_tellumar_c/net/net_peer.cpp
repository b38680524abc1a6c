/*
 * Plays the far end of a cs_t connection over loopback, speaking the parcel format byte by byte so
 * tests can inspect or damage what crosses the wire. One of the two open calls pairs a raw socket
 * with the connection under test; set_cipher may then switch both directions to AES-CBC. Outgoing
 * parcels are laid out by build and pushed through write, while receive reads a header, learns the
 * data length from it, then fetches the rest. Each direction's cipher context runs on from parcel
 * to parcel, so parcels must be sent in the order they were built and read without skipping bytes.
 */
#include "net_peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "support/errstack_checks.h"

namespace tl_test {

uint32_t peer_crc32(const uint8_t *data, size_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 0x80 or more would not fit after a shift by 24. Bytes 01 02 03 04 give 0x01020304.
uint32_t peer_get_be32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void peer_put_be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

namespace {

// Bytes to add to `a` to reach a multiple of `b`, which must not be zero. With b = 16, a = 20
// gives 12; the outer modulo turns the 16 that a = 32 would yield into 0.
size_t pad_of(size_t a, size_t b) {
    return (b - a % b) % b;
}

void put_be16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint16_t get_be16(const uint8_t *at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// Works in place on whole blocks. A failed ASSERT leaves only this function: the caller carries
// on, with the test already marked as failed.
void run_cipher(evp_cipher_ctx_st *context, uint8_t *data, size_t length) {
    int produced = 0;
    ASSERT_EQ(EVP_CipherUpdate(context, data, &produced, data, static_cast<int>(length)), 1);
    ASSERT_EQ(static_cast<size_t>(produced), length);
}

}  // namespace

NetPeer::~NetPeer() {
    close();
    if (encrypt_ != nullptr)
        EVP_CIPHER_CTX_free(encrypt_);
    if (decrypt_ != nullptr)
        EVP_CIPHER_CTX_free(decrypt_);
}

// The connect can finish before the accept on a single thread, because the system completes
// loopback connections into the listener's queue.
bool NetPeer::open_client(cs_t **connection, uint64_t timeout_ms, log_t *log) {
    listener_ = listen_loopback(&port_);
    if (listener_ == nullptr)
        return false;
    if (!ok(cs_connect("127.0.0.1", port_, timeout_ms, log, nullptr, connection)))
        return false;
    if (!ok(tl_socket_accept(listener_, 0, TL_SOCKET_NODELAY, &socket_)))
        return false;
    local_port_ = bound_port(tl_socket_get_os_handle(socket_));
    return true;
}

// Here the peer connects and the code under test accepts. `timeout_ms` bounds only the accept; the
// peer's own connect has a fixed limit.
bool NetPeer::open_server(cs_t **connection, uint64_t timeout_ms) {
    listener_ = listen_loopback(&port_);
    if (listener_ == nullptr)
        return false;
    if (!ok(tl_socket_connect("127.0.0.1", port_, 5000, TL_SOCKET_NODELAY, nullptr, &socket_)))
        return false;
    local_port_ = bound_port(tl_socket_get_os_handle(socket_));
    return ok(cs_accept(listener_, timeout_ms, nullptr, connection));
}

void NetPeer::close() {
    if (socket_ != nullptr)
        tl_socket_close(socket_);
    if (listener_ != nullptr)
        tl_socket_close(listener_);
    // Clearing both pointers makes a second call, such as the destructor's after an explicit
    // close, do nothing.
    socket_ = listener_ = nullptr;
}

void NetPeer::shutdown_send() {
    if (socket_ != nullptr) {
        EXPECT_TRUE(tl_socket_shutdown(socket_, 1));
    }
}

// Loops because one send may take only part of the data. On false, some leading bytes may already
// have gone out.
bool NetPeer::write(const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        int64_t count = tl_socket_send(socket_, bytes, length);
        if (count <= 0)
            return false;
        bytes += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// The timeout applies to each wait, not to the whole read, so data trickling in can take longer
// than `timeout_ms` in total.
bool NetPeer::read(void *buffer, size_t length, uint64_t timeout_ms) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        bool available = false;
        if (!ok(tl_socket_wait_readable(socket_, timeout_ms * 1000, &available)) || !available)
            return false;
        int64_t count = tl_socket_recv(socket_, bytes, length);
        if (count <= 0)
            return false;
        bytes += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// An empty result means failure, unless `length` was 0.
std::vector<uint8_t> NetPeer::read(size_t length, uint64_t timeout_ms) {
    std::vector<uint8_t> bytes(length);
    if (!read(bytes.data(), length, timeout_ms))
        bytes.clear();
    return bytes;
}

// Collects whatever arrives until the line stays quiet for `quiet_ms`, the other end closes or a
// call fails; the result does not tell these apart.
std::vector<uint8_t> NetPeer::drain(uint64_t quiet_ms) {
    std::vector<uint8_t> bytes;
    uint8_t piece[65536];
    for (;;) {
        bool available = false;
        if (!ok(tl_socket_wait_readable(socket_, quiet_ms * 1000, &available)) || !available)
            return bytes;
        int64_t count = tl_socket_recv(socket_, piece, sizeof piece);
        if (count <= 0)
            return bytes;
        bytes.insert(bytes.end(), piece, piece + count);
    }
}

// Discards pending data on the way to the end of the stream. Only an orderly close, a receive of 0
// bytes, counts; a timeout or a receive error gives false.
bool NetPeer::closed_by_other(uint64_t timeout_ms) {
    uint8_t piece[4096];
    for (;;) {
        bool available = false;
        if (!ok(tl_socket_wait_readable(socket_, timeout_ms * 1000, &available)) || !available)
            return false;
        int64_t count = tl_socket_recv(socket_, piece, sizeof piece);
        if (count == 0)
            return true;
        if (count < 0)
            return false;
    }
}

void NetPeer::set_cipher(const uint8_t *key, size_t key_length) {
    // Any length other than 32 selects AES-128, which reads 16 key bytes.
    const EVP_CIPHER *cipher = key_length == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    const uint8_t iv[16] = {};
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex(encrypt_, cipher, nullptr, key, iv, 1), 1);
    ASSERT_EQ(EVP_CipherInit_ex(decrypt_, cipher, nullptr, key, iv, 0), 1);
    // With padding on, decryption would hold back the last block of each update, and run_cipher's
    // check that output equals input length would fail.
    EVP_CIPHER_CTX_set_padding(encrypt_, 0);
    EVP_CIPHER_CTX_set_padding(decrypt_, 0);
}

// Layout: filler prefix, 20-byte header, data, filler pad, 4-byte trailer CRC. The prefix and
// header fill whole blocks, and so do data, pad and trailer. With 16-byte blocks and 5 data bytes
// that is 12 + 20 + 5 + 7 + 4 = 48.
std::vector<uint8_t> NetPeer::build(const PeerParcel &parcel) {
    const size_t b = block();
    const size_t prefix = pad_of(20, b);
    const size_t k = parcel.data.size();
    const size_t pad = pad_of(k + 4, b);
    std::vector<uint8_t> out(prefix + 20 + k + pad + 4);
    for (size_t i = 0; i < prefix; ++i)
        out[i] = ++filler_;
    uint8_t *header = out.data() + prefix;
    // A number of 0 means the next in sequence. The count rises even when a number is forced, so
    // the third parcel built defaults to 3 whatever the first two carried.
    peer_put_be32(header, parcel.number != 0 ? parcel.number : sent_ + 1);
    ++sent_;
    peer_put_be32(header + 4, parcel.transaction);
    put_be16(header + 8, parcel.channel);
    put_be16(header + 10, parcel.flags);
    // A declared length changes only this field; the buffer and pad still follow the real data
    // size.
    peer_put_be32(header + 12, parcel.declare_length ? parcel.declared_length : static_cast<uint32_t>(k));
    // The CRC covers the prefix and the 16 header bytes before it. Flipping one bit afterwards
    // guarantees a mismatch.
    peer_put_be32(header + 16, peer_crc32(out.data(), prefix + 16) ^ (parcel.bad_header_crc ? 1u : 0u));
    if (k > 0)
        std::memcpy(header + 20, parcel.data.data(), k);
    for (size_t i = 0; i < pad; ++i)
        header[20 + k + i] = ++filler_;
    size_t covered = (parcel.flags & PEER_FLAG_NO_CHECKSUM) != 0 ? prefix + 20 : prefix + 20 + k + pad;
    peer_put_be32(header + 20 + k + pad, peer_crc32(out.data(), covered) ^ (parcel.bad_trailer ? 1u : 0u));
    // Cut before encryption, so the cipher chain advances only over bytes that are returned.
    if (parcel.header_only)
        out.resize(prefix + 20);
    if (encrypt_ != nullptr)
        run_cipher(encrypt_, out.data(), out.size());
    return out;
}

bool NetPeer::send(uint32_t transaction, uint16_t channel, uint16_t flags, const std::vector<uint8_t> &data) {
    PeerParcel parcel;
    parcel.transaction = transaction;
    parcel.channel = channel;
    parcel.flags = flags;
    parcel.data = data;
    return send(parcel);
}

bool NetPeer::send_text(uint32_t transaction, uint16_t channel, uint16_t flags, const std::string &text) {
    return send(transaction, channel, flags, std::vector<uint8_t>(text.begin(), text.end()));
}

// Checksum mismatches are reported in `header_ok` and `trailer_ok`, not as a false return, so
// callers must look at both.
bool NetPeer::receive(PeerParcel *parcel, uint64_t timeout_ms) {
    const size_t b = block();
    const size_t prefix = pad_of(20, b);
    std::vector<uint8_t> bytes(prefix + 20);
    if (!read(bytes.data(), bytes.size(), timeout_ms))
        return false;
    // The header has to be decrypted by itself first, since the size of the remainder is inside
    // it.
    if (decrypt_ != nullptr)
        run_cipher(decrypt_, bytes.data(), bytes.size());
    const uint8_t *header = bytes.data() + prefix;
    parcel->number = peer_get_be32(header);
    parcel->transaction = peer_get_be32(header + 4);
    parcel->channel = get_be16(header + 8);
    parcel->flags = get_be16(header + 10);
    const size_t k = peer_get_be32(header + 12);
    parcel->header_crc = peer_get_be32(header + 16);
    parcel->header_ok = parcel->header_crc == peer_crc32(bytes.data(), prefix + 16);
    // Bounds the allocation below, as the length is used even when the header CRC did not match.
    // The body is then left unread, so the stream cannot be used for another parcel.
    if (k > (1u << 24))
        return false;
    const size_t pad = pad_of(k + 4, b);
    bytes.resize(prefix + 20 + k + pad + 4);
    if (!read(bytes.data() + prefix + 20, k + pad + 4, timeout_ms))
        return false;
    if (decrypt_ != nullptr)
        run_cipher(decrypt_, bytes.data() + prefix + 20, k + pad + 4);
    ++received_;
    parcel->prefix = prefix;
    parcel->pad = pad;
    parcel->total = bytes.size();
    parcel->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(prefix + 20),
                        bytes.begin() + static_cast<std::ptrdiff_t>(prefix + 20 + k));
    size_t covered = (parcel->flags & PEER_FLAG_NO_CHECKSUM) != 0 ? prefix + 20 : prefix + 20 + k + pad;
    parcel->trailer_crc = peer_get_be32(bytes.data() + prefix + 20 + k + pad);
    parcel->trailer_ok = parcel->trailer_crc == peer_crc32(bytes.data(), covered);
    // Moved last, because the data copy and the trailer check above still read from `bytes`.
    parcel->plain = std::move(bytes);
    return true;
}

// The EOT parcel is included in the result. On failure the parcels gathered so far are returned
// and the test is marked as failed; a timeout or an oversized length ends up here too.
std::vector<PeerParcel> NetPeer::receive_until_eot(uint64_t timeout_ms) {
    std::vector<PeerParcel> parcels;
    for (;;) {
        PeerParcel parcel;
        if (!receive(&parcel, timeout_ms)) {
            ADD_FAILURE() << "the connection ended before the EOT";
            return parcels;
        }
        parcels.push_back(parcel);
        if ((parcel.flags & PEER_FLAG_EOT) != 0)
            return parcels;
    }
}

}  // namespace tl_test
