/*
 * Drives two transaction objects, one on each end of a connected pair, and checks that what one
 * side writes the other reads back. The test plays both sides in turn, so a side must have sent
 * before the other waits for it, and unread data has to fit the socket buffers. Some tests read
 * raw parcels from the server's connection instead, which takes them away from the server's
 * transaction object. A transaction closes in a fixed order: both sides send their EOT, each waits
 * for the other's, then each finishes.
 */
#include "net/transact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "compress/compress.h"
#include "crypto/encrypt.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "transact_test_support.h"

namespace transact_test {

using tl_test::expect_error;
using tl_test::ok;
using tl_test::ReadParcel;

namespace {

// Both sides start at transaction 1 and parcel 1 in each test. The fixture owns the two
// transactions and the connections under them, so a test that destroys one early must set its
// pointer to null.
class TransactTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        pair_.open();
        client_ = transact_create(pair_.client);
        server_ = transact_create(pair_.server);
        ASSERT_FALSE(transact_has_error(client_));
        ASSERT_FALSE(transact_has_error(server_));
    }
    void TearDown() override {
        // Both transactions go before the connections they run on.
        if (client_ != nullptr)
            transact_destroy(client_);
        if (server_ != nullptr)
            transact_destroy(server_);
        pair_.close();
    }
    // The parcels the client sent, read raw on the server's connection.
    std::vector<ReadParcel> client_parcels() { return tl_test::read_until_eot(pair_.server); }
    // Ends and finishes the transaction on both sides.
    void finish_both() {
        ASSERT_TRUE(ok(transact_end(client_)));
        ASSERT_TRUE(ok(transact_end(server_)));
        ASSERT_TRUE(ok(transact_wait_end(client_)));
        ASSERT_TRUE(ok(transact_wait_end(server_)));
        ASSERT_TRUE(ok(transact_finish(client_)));
        ASSERT_TRUE(ok(transact_finish(server_)));
    }
    // Waits for the channel to end, so the peer must already have ended the channel or its whole
    // transaction. The string is built from the returned length, which keeps zero bytes, and a
    // null result becomes an empty string. The returned buffer belongs to the caller and is
    // released with mem_free.
    std::string read_all(transact_t *transaction, uint32_t channel) {
        EXPECT_TRUE(ok(transact_wait_channel_end(transaction, channel)));
        uint64_t length = 0;
        char *text = tr_read_string(transaction, channel, &length);
        std::string out = text != nullptr ? std::string(text, length) : std::string();
        if (text != nullptr)
            mem_free(text);
        return out;
    }

    tl_test::ConnectionPair pair_;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
};

// Unused channels cost nothing on the wire: the one parcel is 4 + 20 + 4 bytes, padded to 32, and
// its flags value 4 marks the EOT.
TEST_F(TransactTest, SideThatWritesNothingSendsOnlyItsEot) {
    ASSERT_TRUE(ok(transact_end(client_)));
    std::vector<ReadParcel> parcels = client_parcels();
    ASSERT_EQ(parcels.size(), 1u);
    const ReadParcel &eot = parcels[0];
    EXPECT_EQ(eot.total, 32u);
    EXPECT_EQ(eot.number, 1u);
    EXPECT_EQ(eot.transaction, 1u);
    EXPECT_EQ(eot.channel, 0);
    EXPECT_EQ(eot.flags, 4);
    EXPECT_EQ(eot.length, 0u);
    EXPECT_TRUE(eot.header_ok);
    EXPECT_TRUE(eot.trailer_ok);
    // Nothing is left on the connection behind the EOT.
    EXPECT_EQ(cs_poll(pair_.server), 0);
}

// Unbuffered, so each write becomes a parcel of its own. The size is 28 plus the data, rounded up
// to a multiple of 8: 4 bytes give 32, 5 give 33 and so 40, 12 give exactly 40. The fourth parcel
// is the EOT.
TEST_F(TransactTest, ParcelSizesFollowTheData) {
    transact_set_buffering(client_, 1, TRANSACT_REGIME_UNBUFFERED, 0);
    const uint8_t bytes[12] = {};
    for (uint64_t n : {4u, 5u, 12u})
        ASSERT_TRUE(ok(transact_write(client_, 1, bytes, n)));
    ASSERT_TRUE(ok(transact_end(client_)));
    std::vector<ReadParcel> parcels = client_parcels();
    ASSERT_EQ(parcels.size(), 4u);
    EXPECT_EQ(parcels[0].total, 32u);
    EXPECT_EQ(parcels[1].total, 40u);
    EXPECT_EQ(parcels[2].total, 40u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(parcels[i].number, i + 1);
        EXPECT_TRUE(parcels[i].header_ok && parcels[i].trailer_ok);
    }
}

// Uses a separate channel for each rule and compares the whole parcel sequence at the end, which
// checks both when a buffer is sent and in what order.
TEST_F(TransactTest, BufferingRegimes) {
    std::vector<uint8_t> data(300000, 'd');
    // Default regime: 20,479 bytes stay buffered, one more sends 20,480 at once.
    ASSERT_TRUE(ok(transact_write(client_, 1, data.data(), 20479)));
    // This poll proves that the bytes are still held back; the next write brings the buffer to
    // 20,480 and releases it.
    EXPECT_EQ(cs_poll(pair_.server), 0);
    ASSERT_TRUE(ok(transact_write(client_, 1, data.data(), 1)));
    // Regime 256: one write of 300,000 bytes sends 262,144 + 37,856 at once.
    transact_set_buffering(client_, 2, TRANSACT_REGIME_256K, 0);
    ASSERT_TRUE(ok(transact_write(client_, 2, data.data(), 300000)));
    // Line regime: "ab" waits, "c\n" sends all four bytes.
    transact_set_buffering(client_, 3, TRANSACT_REGIME_LINE, 0);
    ASSERT_TRUE(ok(transact_write_string(client_, 3, "ab")));
    ASSERT_TRUE(ok(transact_write_string(client_, 3, "c\n")));
    // Setting a regime drops what is buffered.
    ASSERT_TRUE(ok(transact_write_string(client_, 4, "dropped")));
    transact_set_buffering(client_, 4, TRANSACT_REGIME_DEFAULT, 0);
    // Ending a channel: empty EOC parcel, or the buffered bytes with EOC.
    ASSERT_TRUE(ok(transact_end_channel(client_, 5)));
    ASSERT_TRUE(ok(transact_write(client_, 6, data.data(), 100)));
    ASSERT_TRUE(ok(transact_end_channel(client_, 6)));
    ASSERT_TRUE(ok(transact_end(client_)));

    std::vector<ReadParcel> parcels = client_parcels();
    struct Expected {
        uint16_t channel;
        uint32_t length;
        uint16_t flags;
    };
    // Listed in sending order; flags 2 is EOC and 4 is EOT. Channel 4 has no row because its seven
    // bytes were dropped. Channels 1 to 3 have no closing row because their buffers were empty
    // when the transaction ended.
    const std::vector<Expected> expected = {
        {1, 20480, 0}, {2, 262144, 0}, {2, 37856, 0}, {3, 4, 0}, {5, 0, 2}, {6, 100, 2}, {0, 0, 4},
    };
    ASSERT_EQ(parcels.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parcels[i].channel, expected[i].channel);
        EXPECT_EQ(parcels[i].length, expected[i].length);
        EXPECT_EQ(parcels[i].flags, expected[i].flags);
    }
    EXPECT_EQ(std::string(parcels[3].data.begin(), parcels[3].data.end()), "abc\n");
}

// A large write into an empty channel buffer goes out from the caller's bytes: the
// parcels and their contents are those of a buffered send.
TEST_F(TransactTest, LargeWritesLeaveInWholeParcels) {
    std::vector<uint8_t> data(290000);  // with the rest, within the socket buffers
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(ok(transact_write(client_, 1, data.data(), data.size())));
    transact_set_buffering(client_, 2, TRANSACT_REGIME_UNBUFFERED, 0);
    ASSERT_TRUE(ok(transact_write(client_, 2, data.data(), 40000)));
    ASSERT_TRUE(ok(transact_write(client_, 1, data.data(), 10)));  // stays buffered
    ASSERT_TRUE(ok(transact_end_channel(client_, 1)));
    ASSERT_TRUE(ok(transact_end(client_)));

    std::vector<ReadParcel> parcels = client_parcels();
    // The 290,000 bytes split into 262,144 and 27,856, and the remainder leaves at once too. The
    // ten bytes come after channel 2's parcel because they waited in the buffer until their
    // channel was ended.
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {1, 262144}, {1, 27856}, {2, 40000}, {1, 10}, {0, 0}};
    ASSERT_EQ(parcels.size(), expected.size());
    std::vector<uint8_t> one, two;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parcels[i].channel, expected[i].first);
        EXPECT_EQ(parcels[i].length, expected[i].second);
        EXPECT_TRUE(parcels[i].header_ok && parcels[i].trailer_ok);
        // The EOT on channel 0 is added to one as well, which changes nothing since it has no
        // data.
        std::vector<uint8_t> &to = parcels[i].channel == 2 ? two : one;
        to.insert(to.end(), parcels[i].data.begin(), parcels[i].data.end());
    }
    std::vector<uint8_t> want_one(data);
    want_one.insert(want_one.end(), data.begin(), data.begin() + 10);
    EXPECT_TRUE(one == want_one);
    EXPECT_TRUE(two == std::vector<uint8_t>(data.begin(), data.begin() + 40000));
}

// Channels 1 and 2 stay buffered until transact_end sends them, while channel 3 goes out at once
// with its EOC. A rope travels as a 4-byte length and its text; a null rope is written too and
// reads back as an empty one.
TEST_F(TransactTest, TypedValuesRopesAndStringsRoundTrip) {
    ASSERT_TRUE(ok(transact_write_u8(client_, 1, 0xAB)));
    ASSERT_TRUE(ok(transact_write_be16(client_, 1, 0x1234)));
    ASSERT_TRUE(ok(transact_write_be32(client_, 1, 0xDEADBEEF)));
    ASSERT_TRUE(ok(transact_write_be64(client_, 1, 0x0102030405060708ULL)));
    rope_t *rope = rope_create("a rope");
    ASSERT_TRUE(ok(transact_write_rope(client_, 2, rope)));
    ASSERT_TRUE(ok(transact_write_rope(client_, 2, nullptr)));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 3, "text to the end")));
    ASSERT_TRUE(ok(transact_end(client_)));

    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(ok(transact_read_u8(server_, 1, &u8)));
    ASSERT_TRUE(ok(transact_read_be16(server_, 1, &u16)));
    ASSERT_TRUE(ok(transact_read_be32(server_, 1, &u32)));
    ASSERT_TRUE(ok(transact_read_be64(server_, 1, &u64)));
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    // The target ropes must be empty, as reading into a filled one is an assertion.
    rope_t *first = rope_create(nullptr);
    rope_t *second = rope_create(nullptr);
    ASSERT_TRUE(ok(transact_read_rope(server_, 2, first)));
    ASSERT_TRUE(ok(transact_read_rope(server_, 2, second)));
    EXPECT_STREQ(rope_get_string(first), "a rope");
    EXPECT_TRUE(rope_is_empty(second));
    EXPECT_EQ(read_all(server_, 3), "text to the end");
    EXPECT_TRUE(transact_channel_ended(server_, 3));
    // Status 0 belongs to a channel that has ended and whose bytes have been read.
    EXPECT_EQ(transact_channel_status(server_, 3), 0);
    rope_destroy(rope);
    rope_destroy(first);
    rope_destroy(second);

    // The server has to send its EOT before the client waits for it, or the wait on the next line
    // would have nothing to end it. Finishing then moves each side on to transaction 2.
    ASSERT_TRUE(ok(transact_end(server_)));
    ASSERT_TRUE(ok(transact_wait_end(client_)));
    ASSERT_TRUE(ok(transact_finish(client_)));
    ASSERT_TRUE(ok(transact_wait_end(server_)));
    ASSERT_TRUE(ok(transact_finish(server_)));
    EXPECT_EQ(transact_get_number(client_), 2u);
    EXPECT_EQ(transact_get_number(server_), 2u);

    // The second transaction carries on; parcel numbers continue.
    ASSERT_TRUE(ok(transact_write_be32(server_, 0, 42)));
    ASSERT_TRUE(ok(transact_end(server_)));
    ASSERT_TRUE(ok(transact_read_be32(client_, 0, &u32)));
    EXPECT_EQ(u32, 42u);
    uint32_t received = 0, sent = 0;
    // The counts run on across transactions. The client has read just the server's value so far,
    // so the EOT behind it is not counted yet.
    ASSERT_TRUE(ok(transact_get_parcel_counts(client_, &received, &sent)));
    EXPECT_EQ(sent, 4u);      // channel 3 with its EOC, channels 1 and 2 with the EOT, the EOT
    EXPECT_EQ(received, 2u);  // the server's first EOT and its data parcel
}

// Parcels arrive in sending order, so waiting for channel 1 first takes in channel 3's parcel; its
// five bytes must be kept for the later read.
TEST_F(TransactTest, DataOfAnotherChannelStaysQueuedForItsReader) {
    ASSERT_TRUE(ok(transact_write_string_end(client_, 3, "three")));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 1, "one")));
    ASSERT_TRUE(ok(transact_end(client_)));
    EXPECT_EQ(read_all(server_, 1), "one");
    EXPECT_EQ(transact_get_available(server_, 3), 5u);
    EXPECT_EQ(read_all(server_, 3), "three");
}

// Two bytes followed by the end of the channel cannot fill a 4-byte value. From that first failure
// on, the server's transaction keeps the error and returns it from calls on other channels as
// well.
TEST_F(TransactTest, ShortTypedReadIsStickyForEveryLaterOperation) {
    ASSERT_TRUE(ok(transact_write(client_, 2, "xy", 2)));
    ASSERT_TRUE(ok(transact_end_channel(client_, 2)));
    ASSERT_TRUE(ok(transact_end(client_)));
    uint32_t value = 0;
    expect_error(transact_read_be32(server_, 2, &value), TL_ERROR_NETWORK, {"Error reading 4 byte value."});
    // The failed read has used up the two bytes that were there.
    EXPECT_EQ(transact_get_available(server_, 2), 0u);
    ASSERT_TRUE(transact_has_error(server_));
    // Every later operation fails with the same error.
    expect_error(transact_write_be32(server_, 1, 7), TL_ERROR_NETWORK, {"Error reading 4 byte value."});
    // This call fails before an EOT goes out, which is why the client's connection is still silent
    // at the end of the test.
    expect_error(transact_end(server_), TL_ERROR_NETWORK, {"Error reading 4 byte value."});
    expect_error(transact_finish(server_), TL_ERROR_NETWORK, {"Error reading 4 byte value."});
    uint8_t byte = 0;
    expect_error(transact_read_u8(server_, 1, &byte), TL_ERROR_NETWORK, {"Error reading 4 byte value."});
    // The same stored error reaches callers of the tr_ functions as an exception instead of a
    // returned error stack.
    EXPECT_THROW(tr_write(server_, 1, "z", 1), tl::TransactError);
    EXPECT_THROW(tr_receive_parcel(server_), tl::TransactError);
    // Nothing went out after the failure (the server sent no parcel at all).
    uint32_t received = 0, sent = 0;
    expect_error(transact_get_parcel_counts(server_, &received, &sent), TL_ERROR_NETWORK,
                 {"Error reading 4 byte value."});
    EXPECT_EQ(cs_poll(pair_.client), 0);
}

TEST_F(TransactTest, ReadRopeOfAChannelThatEndsEarlyFails) {
    // The literal is in two pieces because a hex escape takes in all hex digits that follow it,
    // and a, b and c are such digits. The length prefix promises nine bytes, three follow, and
    // transact_end closes the channel.
    ASSERT_TRUE(ok(transact_write(client_, 1, "\0\0\0\x09" "abc", 7)));
    ASSERT_TRUE(ok(transact_end(client_)));
    rope_t *rope = rope_create(nullptr);
    expect_error(transact_read_rope(server_, 1, rope), TL_ERROR_NETWORK, {"Error reading 9 byte value."});
    rope_destroy(rope);
}

TEST_F(TransactTest, BrokenConnectionBecomesTheStickyError) {
    transact_destroy(client_);
    // Cleared so that TearDown does not destroy it a second time; the connection's pointer is
    // cleared below for the same reason.
    client_ = nullptr;
    ASSERT_TRUE(ok(cs_destroy(pair_.client)));
    pair_.client = nullptr;
    uint8_t byte = 0;
    // The error is held in a variable because just its code is checked, not its wording.
    errstack_t *error = transact_read_u8(server_, 1, &byte);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    es_destroy(error);
    EXPECT_TRUE(transact_has_error(server_));
}

// Both sides must be told about compression before the channel is used. A channel without checksum
// is marked in the parcel's flags, so the server needs no call for it.
TEST_F(TransactTest, CompressedAndUncheckedChannelsRoundTrip) {
    std::string text(5000, 'c');
    tr_set_compression(client_, 4, COMPRESS_FAST_GZIP);
    tr_set_decompression(server_, 4);
    ASSERT_TRUE(ok(transact_write_string(client_, 4, text.c_str())));
    ASSERT_TRUE(ok(transact_set_no_checksum(client_, 5)));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 5, "unchecked")));
    // The 5,000 bytes are below the 20,480 at which the default regime sends, so they are still
    // buffered until this flush.
    ASSERT_TRUE(ok(transact_flush_channel(client_, 4)));
    ASSERT_TRUE(ok(transact_end(client_)));
    // Takes in everything up to the client's EOT before either channel is read, so both contents
    // have to wait in their queues.
    ASSERT_TRUE(ok(transact_wait_end(server_)));
    EXPECT_EQ(read_all(server_, 4), text);
    EXPECT_EQ(read_all(server_, 5), "unchecked");
    ASSERT_TRUE(ok(transact_end(server_)));
    ASSERT_TRUE(ok(transact_wait_end(client_)));
    ASSERT_TRUE(ok(transact_finish(client_)));
    ASSERT_TRUE(ok(transact_finish(server_)));
    // After the finish no channel is compressed: plain bytes arrive plainly.
    ASSERT_TRUE(ok(transact_write_string_end(client_, 4, "plain")));
    ASSERT_TRUE(ok(transact_end(client_)));
    EXPECT_EQ(read_all(server_, 4), "plain");
}

TEST_F(TransactTest, EncryptionFromTheNextTransactionOn) {
    const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    ASSERT_TRUE(ok(transact_end(client_)));
    ASSERT_TRUE(ok(transact_end(server_)));
    ASSERT_TRUE(ok(transact_wait_end(client_)));
    ASSERT_TRUE(ok(transact_wait_end(server_)));
    // The cipher is set on both sides after the two EOTs have passed in plain and before either
    // side finishes. The finish makes it effective, so both sides change over at the same point in
    // the stream.
    tr_set_encryption(client_, CIPHER_AES256_CBC, key, sizeof key);
    tr_set_encryption(server_, CIPHER_AES256_CBC, key, sizeof key);
    ASSERT_TRUE(ok(transact_finish(client_)));
    ASSERT_TRUE(ok(transact_finish(server_)));

    // Two rounds, because the cipher has to outlast a finish: a side that fell back to plain or
    // restarted its chain would fail in the second.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ok(transact_write_string_end(client_, 2, "secret words")));
        ASSERT_TRUE(ok(transact_end(client_)));
        EXPECT_EQ(read_all(server_, 2), "secret words");
        ASSERT_TRUE(ok(transact_write_be64(server_, 1, 77)));
        ASSERT_TRUE(ok(transact_end(server_)));
        uint64_t value = 0;
        ASSERT_TRUE(ok(transact_read_be64(client_, 1, &value)));
        EXPECT_EQ(value, 77u);
        ASSERT_TRUE(ok(transact_wait_end(client_)));
        ASSERT_TRUE(ok(transact_wait_end(server_)));
        ASSERT_TRUE(ok(transact_finish(client_)));
        ASSERT_TRUE(ok(transact_finish(server_)));
    }
}

// The enciphered frame has a 12-byte prefix: 12 + 20 + 4 is 36, and padding to whole 16-byte
// blocks makes it 48.
TEST_F(TransactTest, EnciphredEotIsFortyEightBytes) {
    const uint8_t key[16] = {9};
    ASSERT_TRUE(ok(transact_end(client_)));
    ASSERT_TRUE(ok(transact_end(server_)));
    ASSERT_TRUE(ok(transact_wait_end(client_)));
    // The plain EOT has to be taken off the connection here, or the 48-byte read below would start
    // with it.
    tl_test::read_until_eot(pair_.server);  // the server's receiver is bypassed here
    tr_set_encryption(client_, CIPHER_AES128_CBC, key, sizeof key);
    ASSERT_TRUE(ok(transact_finish(client_)));
    ASSERT_TRUE(ok(transact_end(client_)));
    uint8_t bytes[64];
    ASSERT_EQ(cs_read(pair_.server, bytes, 48), 48);
    EXPECT_EQ(cs_poll(pair_.server), 0);
}

// The four bytes of "head" are still buffered when the direct write comes; they leave first, in a
// parcel of their own, which keeps the byte order. The block then splits at 262,144, and a direct
// write without data still produces an empty parcel ahead of the EOT.
TEST_F(TransactTest, DirectWritesAndResetChannel) {
    std::vector<uint8_t> block(300000, 'b');
    ASSERT_TRUE(ok(transact_write(client_, 1, "head", 4)));
    ASSERT_TRUE(ok(transact_write_direct(client_, 1, block.data(), static_cast<uint32_t>(block.size()), true)));
    ASSERT_TRUE(ok(transact_write_direct(client_, 1, nullptr, 0, false)));
    ASSERT_TRUE(ok(transact_end(client_)));
    std::vector<ReadParcel> parcels = client_parcels();
    ASSERT_EQ(parcels.size(), 5u);
    EXPECT_EQ(parcels[0].length, 4u);
    EXPECT_EQ(parcels[1].length, 262144u);
    EXPECT_EQ(parcels[2].length, 300000u - 262144u);
    EXPECT_EQ(parcels[3].length, 0u);
    EXPECT_EQ(parcels[4].flags, 4);
}

// Reuses a channel within one transaction. Both sides must reset it: the client because writing
// after an EOC is an assertion, the server because it still holds the channel as ended. The first
// text is read before the reset.
TEST_F(TransactTest, ResetChannelStartsTheChannelAfresh) {
    ASSERT_TRUE(ok(transact_write_string_end(client_, 2, "first")));
    EXPECT_EQ(read_all(server_, 2), "first");
    ASSERT_TRUE(ok(transact_reset_channel(client_, 2)));
    ASSERT_TRUE(ok(transact_reset_channel(server_, 2)));
    EXPECT_FALSE(transact_channel_ended(server_, 2));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 2, "second")));
    EXPECT_EQ(read_all(server_, 2), "second");
}

TEST_F(TransactTest, PollingAndWaitingForInput) {
    // Starts as true, so the call must really write false for the check to pass.
    bool ready = true;
    ASSERT_TRUE(ok(transact_wait_input(server_, 0, &ready)));
    EXPECT_FALSE(ready);
    EXPECT_EQ(tr_poll(server_), 0);
    EXPECT_FALSE(tr_receive_pending(server_));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 2, "ping")));
    ASSERT_TRUE(ok(transact_write_string_end(client_, 3, "pong")));
    ASSERT_TRUE(ok(transact_end(client_)));
    ASSERT_TRUE(ok(transact_wait_input(server_, -1, &ready)));
    EXPECT_TRUE(ready);
    // At this point "ping" has come in and "pong" has not: 2 stands for a channel with data to
    // read, 1 for one that is still open but has received nothing.
    EXPECT_EQ(transact_channel_status(server_, 2), 2);
    EXPECT_EQ(transact_channel_status(server_, 3), 1);
    EXPECT_EQ(tr_poll(server_), 1);
    // After this call "pong" is queued and its four bytes are available; the EOT is left for the
    // guarded receive that follows.
    EXPECT_TRUE(tr_receive_pending(server_));
    EXPECT_EQ(transact_get_available(server_, 3), 4u);
    ASSERT_TRUE(ok(transact_receive_parcel_guarded(server_)));
    EXPECT_TRUE(transact_peer_ended(server_));
    // After the peer's EOT no more input can come in this transaction, so polling and waiting are
    // refused.
    EXPECT_ASSERTION((void)tr_poll(server_), "tr_poll: Called when input stream in EOT state.");
    EXPECT_ASSERTION((void)transact_wait_input(server_, 0, &ready), "Called when input stream in EOT state.");
    // The bytes of "ping" were received but not read; discarding drops them from the queue.
    tr_discard_all(server_);
    EXPECT_EQ(transact_get_available(server_, 2), 0u);
}

// Output printed to the stream ends up in the channel like any other write; the five characters
// reach the server with transact_end.
TEST_F(TransactTest, FormattedWritesThroughTheChannelStream) {
    o_stream_printf(transact_channel_stream(client_, 6), "%d-%s", 12, "ab");
    ASSERT_TRUE(ok(transact_end(client_)));
    EXPECT_EQ(read_all(server_, 6), "12-ab");
}

TEST_F(TransactTest, StatisticsObservations) {
    tl_observe_t *observe = transact_get_observe(client_);
    tl_observe_value_t entry;
    tl_observe_get_value(observe, "Transaction Number", 0, &entry);
    EXPECT_STREQ(entry.value, "1");
    tl_observe_get_value(observe, "Transaction Remote Address", 5, &entry);
    EXPECT_STREQ(entry.value, "127.0.0.1");
    ASSERT_TRUE(ok(transact_write_string_end(client_, 1, "x")));
    // Refreshed after the send so that the figure takes it in. The single byte counts with its
    // whole frame: 4 + 20 + 1 + 3 of padding + 4 is 32.
    ASSERT_TRUE(ok(tl_observe_refresh(observe)));
    tl_observe_get_value(observe, "Transaction Total Tx", 7, &entry);
    EXPECT_STREQ(entry.value, "32");
    EXPECT_EQ(tl_observe_count(observe), 9u);
    transact_set_label(client_, "label");
    EXPECT_STREQ(transact_get_label(client_), "label");
}

// The checks build on one another: a buffered byte, then the channel's EOC, then the EOT. Moving
// one can change which assertion fires.
TEST_F(TransactTest, AssertionsOnMisuse) {
    EXPECT_ASSERTION(transact_get_available(client_, 16), "Channel 16 is out of range [0-15].");
    // Too high a count is no assertion: 40 leaves the 16 channels as they are and returns that
    // number, while 32 is accepted. Zero does assert.
    EXPECT_EQ(transact_set_channel_count(client_, 40), 16u);
    EXPECT_EQ(transact_set_channel_count(client_, 32), 32u);
    EXPECT_ASSERTION(transact_set_channel_count(client_, 0), "Must have some channels.");
    bool complete = false;
    uint64_t count = 0;
    EXPECT_ASSERTION((void)transact_read(client_, 1, nullptr, 0, &complete, &count), "Receive length zero.");
    EXPECT_ASSERTION(tr_set_compression(client_, 1, 0), "Compress type \"none\" not supported.");
    // One buffered byte already counts as use of the channel, so compression can no longer be
    // turned on for it.
    ASSERT_TRUE(ok(transact_write(client_, 1, "a", 1)));
    EXPECT_ASSERTION(tr_set_compression(client_, 1, COMPRESS_FAST_GZIP), "Channel used.");
    // The server has not ended its side, and a transaction cannot be finished before the peer's
    // EOT is in.
    EXPECT_ASSERTION((void)transact_finish(client_), "EOT not yet received.");
    ASSERT_TRUE(ok(transact_end_channel(client_, 1)));
    EXPECT_ASSERTION((void)transact_end_channel(client_, 1), "EOC already sent.");
    // The assertion fires inside the channel stream's sink: the stream stays locked.
    EXPECT_DEATH((void)transact_write(client_, 1, "b", 1), "Writing when EOC set.");
    EXPECT_ASSERTION(transact_set_buffering(client_, 2, 77, 0), "Arg.");
    ASSERT_TRUE(ok(transact_end(client_)));
    EXPECT_ASSERTION((void)transact_end(client_), "EOT already sent.");
    rope_t *rope = rope_create("full");
    // The server has sent nothing, so the check on the rope has to come before any attempt to
    // read, which would wait for input.
    EXPECT_ASSERTION(tr_read_rope(client_, 1, rope), "Not empty.");
    rope_destroy(rope);
}

}  // namespace

}  // namespace transact_test
