// Parcels as the sender writes them, read back by a scripted peer that recomputes
// both CRCs with zlib and deciphers with OpenSSL on its own.
#include "net/transact_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "crypto/encrypt.h"
#include "net/clientsv.h"
#include "net_peer.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace transact_send_test {

using tl_test::entries;
using tl_test::NetPeer;
using tl_test::ok;
using tl_test::PeerParcel;

namespace {

// Each test gets a fresh connection and sender, so parcel numbers start at 1 and compression,
// checksum and cipher settings do not carry over. Tests send first and read back afterwards, in
// the same order.
class TransactSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        // A failed ASSERT leaves SetUp before the sender exists, and gtest still runs TearDown;
        // that is why both pointers start as null and are tested there.
        ASSERT_TRUE(peer_.open_client(&connection_));
        sender_ = transact_send_create(connection_);
    }
    void TearDown() override {
        // The sender works on the connection, so it has to go first.
        if (sender_ != nullptr)
            transact_send_destroy(sender_);
        if (connection_ != nullptr) {
            errstack_t *error = cs_destroy(connection_);
            if (error != nullptr)
                es_destroy(error);
        }
    }
    void send(uint32_t channel, uint32_t transaction, uint16_t flags, const std::vector<uint8_t> &data) {
        // An ASSERT here ends this helper, not the calling test, so after a failed send the test
        // still runs on to its reads. Empty data goes in as a null pointer with length 0.
        ASSERT_TRUE(ok(transact_send_parcel(sender_, channel, transaction, flags, data.empty() ? nullptr : data.data(),
                                            static_cast<uint32_t>(data.size()))));
    }
    PeerParcel receive() {
        PeerParcel parcel;
        // EXPECT is used because gtest's fatal assertions need a void function; the caller gets a
        // parcel back even when the receive failed.
        EXPECT_TRUE(peer_.receive(&parcel));
        EXPECT_TRUE(parcel.header_ok);
        EXPECT_TRUE(parcel.trailer_ok);
        return parcel;
    }

    NetPeer peer_;
    cs_t *connection_ = nullptr;
    transact_send_t *sender_ = nullptr;
};

// The step 13 is odd, so 256 bytes in a row are all different before the pattern repeats. bytes(3)
// gives 1, 14, 27.
std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
}

// Pins the layout: a 4-byte prefix, 20 header bytes, the data, padding and a 4-byte trailer CRC.
// Without data that is 28 bytes, padded by 4 to the next multiple of 8.
TEST_F(TransactSendTest, EotParcelIs32BytesWithZlibCrcs) {
    send(0, 1, TRANSACT_FLAG_EOT, {});
    std::vector<uint8_t> wire = peer_.read(32);
    ASSERT_EQ(wire.size(), 32u);
    // A parcel longer than it should be would leave its rest to be found here.
    EXPECT_TRUE(peer_.drain(50).empty());
    const uint8_t *h = wire.data() + 4;
    EXPECT_EQ(tl_test::peer_get_be32(h), 1u);      // parcel number
    EXPECT_EQ(tl_test::peer_get_be32(h + 4), 1u);  // transaction
    EXPECT_EQ(h[8] << 8 | h[9], 0);                 // channel 0
    EXPECT_EQ(h[10] << 8 | h[11], 0x0004);          // flags
    EXPECT_EQ(tl_test::peer_get_be32(h + 12), 0u);  // length
    // The header CRC covers the prefix and the 16 header bytes before it; the trailer CRC covers
    // the 28 bytes before it, header CRC and padding included.
    EXPECT_EQ(tl_test::peer_get_be32(h + 16), tl_test::peer_crc32(wire.data(), 20));
    EXPECT_EQ(tl_test::peer_get_be32(wire.data() + 28), tl_test::peer_crc32(wire.data(), 28));
    EXPECT_EQ(transact_send_get_count(sender_), 1u);
}

// The total is 28 plus the data, rounded up to a multiple of 8. Five bytes give 33, so 7 of
// padding and 40 in total; twelve give exactly 40 and need none.
TEST_F(TransactSendTest, LengthsFollowTheEightBytePadding) {
    struct Case {
        size_t data;
        size_t total;
        size_t pad;
    };
    for (const Case &c : {Case{0, 32, 4}, Case{4, 32, 0}, Case{5, 40, 7}, Case{12, 40, 0}, Case{13, 48, 7},
                          Case{100, 128, 0}, Case{4095, 4128, 5}, Case{4096, 4128, 4}, Case{4101, 4136, 7},
                          Case{262144, 262176, 4}}) {
        // The low eight bits of the length seed the pattern: 4101 starts at 5, 4095 at 255.
        std::vector<uint8_t> data = bytes(c.data, static_cast<uint8_t>(c.data));
        send(3, 9, 0, data);
        PeerParcel parcel = receive();
        EXPECT_EQ(parcel.total, c.total) << c.data;
        EXPECT_EQ(parcel.pad, c.pad) << c.data;
        // Ties the library's own length calculation to what really arrived, so the two can only
        // change together.
        EXPECT_EQ(parcel.total, transact_parcel_length(c.data, 8)) << c.data;
        EXPECT_EQ(parcel.data, data);
        EXPECT_EQ(parcel.channel, 3);
        EXPECT_EQ(parcel.transaction, 9u);
        EXPECT_EQ(parcel.flags, 0);
    }
}

// The number belongs to the sender, not to the transaction: it goes on to 4 although the last
// parcel opens transaction 2. Empty EOC and EOT parcels use up a number too.
TEST_F(TransactSendTest, ParcelNumbersRunAcrossTransactions) {
    send(1, 1, 0, bytes(10));
    send(1, 1, TRANSACT_FLAG_EOC, {});
    send(0, 1, TRANSACT_FLAG_EOT, {});
    send(2, 2, 0, bytes(3));
    std::vector<uint32_t> numbers, transactions;
    for (int i = 0; i < 4; ++i) {
        PeerParcel parcel = receive();
        numbers.push_back(parcel.number);
        transactions.push_back(parcel.transaction);
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(transactions, (std::vector<uint32_t>{1, 1, 1, 2}));
    EXPECT_EQ(transact_send_get_count(sender_), 4u);
}

TEST_F(TransactSendTest, CompressedChannelCarriesTheCompressedForm) {
    transact_send_set_compression(sender_, 4, COMPRESS_FAST_GZIP);
    std::vector<uint8_t> data(100, 'a');
    send(4, 1, 0, data);
    PeerParcel parcel = receive();
    EXPECT_EQ(parcel.flags, TRANSACT_FLAG_COMPRESSED);
    ASSERT_GE(parcel.data.size(), 32u);
    // There is room for 200 bytes where 100 are expected, so an overlong result shows in the
    // length and fails the comparison.
    std::vector<uint8_t> back(200);
    uwide length = 0;
    ASSERT_TRUE(ok(compress_buffer_decompress(parcel.data.data(), parcel.data.size(), back.data(), back.size(),
                                              &length)));
    back.resize(length);
    EXPECT_EQ(back, data);

    // Incompressible bytes are stored behind the header; other channels stay plain.
    std::vector<uint8_t> noise = bytes(100, 7);
    send(4, 1, TRANSACT_FLAG_EOC, noise);
    send(5, 1, 0, noise);
    PeerParcel stored = receive();
    EXPECT_EQ(stored.flags, TRANSACT_FLAG_COMPRESSED | TRANSACT_FLAG_EOC);
    // This is the 32-byte compress header plus the 100 input bytes unchanged. Those bytes are all
    // different, which leaves gzip nothing to shorten, yet the compressed flag is set.
    EXPECT_EQ(stored.data.size(), 132u);
    EXPECT_EQ(std::vector<uint8_t>(stored.data.begin() + 32, stored.data.end()), noise);
    EXPECT_EQ(receive().flags, 0);

    // The EOT is never compressed; after the reset no channel is.
    send(0, 1, TRANSACT_FLAG_EOT, {});
    EXPECT_EQ(receive().flags, TRANSACT_FLAG_EOT);
    transact_send_reset_compression(sender_);
    send(4, 2, 0, data);
    PeerParcel plain = receive();
    EXPECT_EQ(plain.flags, 0);
    EXPECT_EQ(plain.data, data);
}

// Sends twice TRANSACT_GATHER_MIN through a compressed channel. The parcel's size is not checked,
// just that its contents unpack to the input.
TEST_F(TransactSendTest, LargeCompressedParcelCarriesItsStoredForm) {
    transact_send_set_compression(sender_, 4, COMPRESS_FAST_GZIP);
    const std::vector<uint8_t> noise = bytes(TRANSACT_GATHER_MIN * 2, 3);
    send(4, 1, 0, noise);
    PeerParcel parcel = receive();
    EXPECT_EQ(parcel.flags, TRANSACT_FLAG_COMPRESSED);
    std::vector<uint8_t> back(noise.size() + 64);
    uwide length = 0;
    ASSERT_TRUE(ok(compress_buffer_decompress(parcel.data.data(), parcel.data.size(), back.data(), back.size(),
                                              &length)));
    back.resize(length);
    EXPECT_EQ(back, noise);
}

TEST_F(TransactSendTest, EmptyEocOnACompressedChannelIsAHeaderAlone) {
    // No caller ends a compressed channel with nothing buffered; doing so must not
    // stop the process: the parcel carries a compress header and nothing else.
    transact_send_set_compression(sender_, 2, COMPRESS_GZIP);
    send(2, 1, TRANSACT_FLAG_EOC, {});
    PeerParcel parcel = receive();
    EXPECT_EQ(parcel.flags, TRANSACT_FLAG_COMPRESSED | TRANSACT_FLAG_EOC);
    EXPECT_EQ(parcel.data.size(), 32u);
}

// Here the trailer CRC stops after 24 bytes, the prefix and the header, and a flag in the header
// says so. The trailer itself is still sent.
TEST_F(TransactSendTest, ChannelWithoutChecksumLeavesDataOutOfTheTrailer) {
    transact_send_set_no_checksum(sender_, 6);
    std::vector<uint8_t> data = bytes(21);
    send(6, 1, 0, data);
    PeerParcel parcel = receive();  // the peer checks the trailer over prefix and header only
    EXPECT_EQ(parcel.flags, TRANSACT_FLAG_NO_CHECKSUM);
    EXPECT_EQ(parcel.trailer_crc, tl_test::peer_crc32(parcel.plain.data(), 24));
    EXPECT_EQ(parcel.data, data);

    // Data above TRANSACT_GATHER_MIN must follow the same rule: left out of the CRC, but delivered
    // whole.
    const std::vector<uint8_t> large = bytes(TRANSACT_GATHER_MIN + 3);
    send(6, 1, 0, large);
    PeerParcel gathered = receive();
    EXPECT_EQ(gathered.trailer_crc, tl_test::peer_crc32(gathered.plain.data(), 24));
    EXPECT_EQ(gathered.data, large);

    send(7, 1, 0, data);
    EXPECT_EQ(receive().flags, 0);
    transact_send_reset_checksum(sender_);
    send(6, 2, 0, data);
    EXPECT_EQ(receive().flags, 0);
}

// The peer gets the key after it has read the plain parcel and before the first enciphered one.
// From then on the prefix is 12 bytes and the total a multiple of 16: an empty parcel has 12 + 20
// + 4 = 36 bytes and 12 of padding.
TEST_F(TransactSendTest, EncipheredParcelsChainAcrossParcels) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i * 5 + 1);
    send(1, 1, 0, bytes(3));  // before the switch: plain
    PeerParcel plain = receive();
    EXPECT_EQ(plain.total, 32u);

    transact_send_encrypt(sender_, CIPHER_AES256_CBC, key, sizeof key);
    peer_.set_cipher(key, sizeof key);
    send(0, 2, TRANSACT_FLAG_EOT, {});
    send(9, 2, 0, bytes(100));
    send(9, 2, TRANSACT_FLAG_EOC, bytes(4));
    // Read in sending order, because the cipher chain runs from one parcel into the next and a
    // skipped one would garble what follows.
    PeerParcel eot = receive();
    EXPECT_EQ(eot.total, 48u);
    EXPECT_EQ(eot.prefix, 12u);
    EXPECT_EQ(eot.pad, 12u);
    EXPECT_EQ(eot.number, 2u);  // numbering runs on across the switch
    EXPECT_EQ(eot.flags, TRANSACT_FLAG_EOT);
    PeerParcel data = receive();
    EXPECT_EQ(data.total, 144u);
    EXPECT_EQ(data.data, bytes(100));
    PeerParcel last = receive();
    EXPECT_EQ(last.total, 48u);
    EXPECT_EQ(last.pad, 8u);
    EXPECT_EQ(last.data, bytes(4));
    EXPECT_EQ(transact_parcel_length(0, 16), 48u);
}

// The shorter key leaves the 16-byte block as it is, so the same sum holds: 12 + 20 + 17 + 4 is
// 53, rounded up to 64.
TEST_F(TransactSendTest, Aes128ParcelsToo) {
    uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    transact_send_encrypt(sender_, CIPHER_AES128_CBC, key, sizeof key);
    peer_.set_cipher(key, sizeof key);
    send(0, 1, TRANSACT_FLAG_EOT, {});
    send(1, 2, 0, bytes(17));
    EXPECT_EQ(receive().total, 48u);
    PeerParcel parcel = receive();
    EXPECT_EQ(parcel.total, 64u);
    EXPECT_EQ(parcel.data, bytes(17));
}

TEST_F(TransactSendTest, WriteFailureNamesTheParcel) {
    peer_.close();
    std::vector<uint8_t> data = bytes(200000);
    errstack_t *error = nullptr;
    uint32_t attempts = 0;
    // Writes to a closed peer can succeed for as long as the kernel accepts the bytes, so the loop
    // goes on until one fails. The cap of 200 ends the test if no error is ever reported.
    while (error == nullptr && attempts < 200) {
        ++attempts;
        error = transact_send_parcel(sender_, 1, 1, 0, data.data(), static_cast<uint32_t>(data.size()));
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0].find("Error writing data to network socket: "), std::string::npos) << all[0];
    EXPECT_EQ(all[1], "Error writing parcel to client server.");
    es_destroy(error);
    EXPECT_EQ(transact_send_get_count(sender_), attempts);  // the failed parcel's number is used up
}

// The assertions are caught within this process, so one sender serves the whole test and keeps the
// settings made along the way.
TEST_F(TransactSendTest, MisuseIsAnAssertion) {
    uint8_t byte = 0;
    EXPECT_ASSERTION((void)transact_send_parcel(sender_, 0, 1, TRANSACT_FLAG_EOT | TRANSACT_FLAG_EOC, nullptr, 0),
                     "transact_send.send_parcel: EOT+EOC.");
    EXPECT_ASSERTION((void)transact_send_parcel(sender_, 0, 1, TRANSACT_FLAG_EOT, &byte, 1),
                     "transact.send_parcel: EOT and (blk_len>0).");
    EXPECT_ASSERTION(transact_send_set_compression(sender_, 1, 0), "Compress type \"none\" not supported.");
    // A valid call that sets up the state the next one must refuse; the two encrypt calls below
    // work the same way.
    transact_send_set_compression(sender_, 1, COMPRESS_GZIP);
    EXPECT_ASSERTION(transact_send_set_compression(sender_, 1, COMPRESS_GZIP),
                     "Enabling compression when already enabled.");
    uint8_t key[32] = {};
    transact_send_encrypt(sender_, CIPHER_AES256_CBC, key, sizeof key);
    EXPECT_ASSERTION(transact_send_encrypt(sender_, CIPHER_AES256_CBC, key, sizeof key),
                     "transact_send_encrypt: Encryption already on.");
}

}  // namespace

}  // namespace transact_send_test
