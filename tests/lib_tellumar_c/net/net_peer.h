// A scripted network peer for the connection and transaction tests: it holds the
// far end of a loopback TCP connection as a plain socket and writes and reads raw
// bytes or parcels on it. Parcels are built and checked here with zlib's CRC-32 and
// OpenSSL's AES directly, independently of the library's parcel code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct cs_t;
struct evp_cipher_ctx_st;
struct tl_socket_t;

struct log_t;

namespace tl_test {

// Flags of the parcel layout.
enum : uint16_t {
    PEER_FLAG_COMPRESSED = 1,
    PEER_FLAG_EOC = 2,
    PEER_FLAG_EOT = 4,
    PEER_FLAG_NO_CHECKSUM = 8,
};

uint32_t peer_crc32(const uint8_t *data, size_t length);
uint32_t peer_get_be32(const uint8_t *at);
void peer_put_be32(uint8_t *at, uint32_t value);

// One parcel as the peer sends or received it.
struct PeerParcel {
    uint32_t number = 0;  // sending: 0 takes the peer's next number
    uint32_t transaction = 1;
    uint16_t channel = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> data;

    // Sending: overrides that make malformed parcels.
    bool declare_length = false;   // write `declared_length` instead of the data's length
    uint32_t declared_length = 0;
    bool header_only = false;      // send the header part alone (no data, padding, trailer)
    bool bad_header_crc = false;
    bool bad_trailer = false;

    // Receiving: what the wire held.
    size_t total = 0;              // parcel bytes on the wire
    size_t prefix = 0;             // P
    size_t pad = 0;
    std::vector<uint8_t> plain;    // the whole parcel after deciphering
    uint32_t header_crc = 0;       // as received
    uint32_t trailer_crc = 0;
    bool header_ok = false;        // recomputed with zlib
    bool trailer_ok = false;
};

class NetPeer {
public:
    NetPeer() = default;
    ~NetPeer();
    NetPeer(const NetPeer &) = delete;
    NetPeer &operator=(const NetPeer &) = delete;

    // Opens a loopback connection whose library end is `*connection` (made with
    // cs_connect, `timeout_ms` as its write stall limit; the caller destroys it) and
    // whose far end this peer holds. False on failure (reported to the test).
    bool open_client(cs_t **connection, uint64_t timeout_ms = 10000, log_t *log = nullptr);
    // The same with the library's end made by cs_accept and the peer connecting.
    bool open_server(cs_t **connection, uint64_t timeout_ms = 10000);
    // Closes the peer's socket (the library's end sees the close).
    void close();
    // Shuts down the peer's sending direction only.
    void shutdown_send();
    uint16_t port() const { return port_; }           // the listener's port
    uint16_t local_port() const { return local_port_; }  // the peer socket's own port

    // Writes all bytes; false on failure.
    bool write(const void *data, size_t length);
    bool write(const std::vector<uint8_t> &bytes) { return write(bytes.data(), bytes.size()); }
    bool write(const std::string &text) { return write(text.data(), text.size()); }
    // Reads exactly `length` bytes, waiting at most `timeout_ms` for each piece;
    // false when the connection closed or the time ran out.
    bool read(void *buffer, size_t length, uint64_t timeout_ms = 10000);
    std::vector<uint8_t> read(size_t length, uint64_t timeout_ms = 10000);
    // Whatever arrives until nothing came for `quiet_ms`.
    std::vector<uint8_t> drain(uint64_t quiet_ms = 100);
    // True when the connection was closed by the other end (a read returns 0).
    bool closed_by_other(uint64_t timeout_ms = 10000);

    // From now on parcels are enciphered / deciphered with AES-CBC (16 or 32-byte
    // key), zero IV and no padding, the chains running on across parcels.
    void set_cipher(const uint8_t *key, size_t key_length);
    size_t block() const { return encrypt_ != nullptr ? 16 : 8; }

    // Builds the wire bytes of a parcel (enciphered when a cipher is set; this
    // advances the chain) and takes a number when `parcel.number` is 0.
    std::vector<uint8_t> build(const PeerParcel &parcel);
    bool send(const PeerParcel &parcel) { return write(build(parcel)); }
    bool send(uint32_t transaction, uint16_t channel, uint16_t flags, const std::vector<uint8_t> &data);
    bool send_text(uint32_t transaction, uint16_t channel, uint16_t flags, const std::string &text);
    bool send_eot(uint32_t transaction) { return send(transaction, 0, PEER_FLAG_EOT, {}); }
    // Reads, deciphers and checks one parcel; false when the bytes did not arrive.
    bool receive(PeerParcel *parcel, uint64_t timeout_ms = 10000);
    // Receives parcels up to and including the EOT.
    std::vector<PeerParcel> receive_until_eot(uint64_t timeout_ms = 10000);

    uint32_t sent() const { return sent_; }
    uint32_t received() const { return received_; }
    tl_socket_t *socket() { return socket_; }

private:
    tl_socket_t *listener_ = nullptr;
    tl_socket_t *socket_ = nullptr;
    uint16_t port_ = 0;
    uint16_t local_port_ = 0;
    uint32_t sent_ = 0;
    uint32_t received_ = 0;
    uint8_t filler_ = 0;
    evp_cipher_ctx_st *encrypt_ = nullptr;
    evp_cipher_ctx_st *decrypt_ = nullptr;
};

}  // namespace tl_test
