/*
 * Feeds hand-built parcels from the client end of a connection to a receiver at the server end,
 * and checks how they are validated, queued by channel and read. A parcel must carry the next
 * parcel number and the current transaction; its data then waits on its channel or goes straight
 * into a reader's buffer. An end-of-transaction parcel ends all 32 channels until the receiver is
 * moved on to the next transaction. Parcel memory is counted by a manager that has a limit and
 * keeps spare buffers, which some tests drive directly. The last tests let a background thread do
 * the receiving.
 */
#include "net/transact_receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"
#include "transact_test_support.h"

namespace transact_receive_test {

using tl_test::build_parcel;
using tl_test::expect_error;
using tl_test::ok;
using tl_test::RawParcel;

namespace {

// Creating the receiver is left to make(), because a test may first need to set a read limit on
// the connection or choose the threaded mode. TearDown destroys the receiver before closing the
// connection it reads from.
class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        tl_thread_initialise();
        pair_.open();
    }
    void TearDown() override {
        if (receiver_ != nullptr)
            transact_receive_destroy(receiver_);
        pair_.close();
    }
    void make(bool with_thread = false) {
        ASSERT_TRUE(ok(transact_receive_create(pair_.server, with_thread, &receiver_)));
    }
    // Writes a parcel from the client end; numbers are given in order from 1.
    void send(RawParcel parcel) {
        // Number 0 asks for the next one in sequence. An explicit number also moves the counter,
        // so after a parcel numbered 2 the next automatic one is 3.
        if (parcel.number == 0)
            parcel.number = ++sent_;
        else
            sent_ = parcel.number;
        std::vector<uint8_t> bytes = build_parcel(parcel);
        ASSERT_TRUE(cs_write(pair_.client, bytes.data(), static_cast<int64_t>(bytes.size())));
    }
    void send_data(uint16_t channel, const std::string &text, uint16_t flags = 0) {
        RawParcel parcel;
        parcel.channel = channel;
        parcel.flags = flags;
        parcel.data.assign(text.begin(), text.end());
        send(parcel);
    }
    // Receives exactly one parcel on the calling thread and hands any error to the caller, who
    // must destroy it or pass it to expect_error.
    errstack_t *receive_one(bool *eot = nullptr) {
        uint32_t transaction = 0;
        bool was_eot = false;
        errstack_t *error = transact_receive_parcel(receiver_, nullptr, &transaction, &was_eot);
        if (eot != nullptr)
            *eot = was_eot;
        return error;
    }
    std::string read(uint32_t channel, uint64_t n) {
        std::string text(n, '\0');
        // Takes what is there without waiting and shrinks the text to the bytes copied: asking for
        // 10 when 2 are waiting gives a text of length 2.
        text.resize(transact_receive_read_available(receiver_, channel, text.data(), n));
        return text;
    }

    tl_test::ConnectionPair pair_;
    transact_receive_t *receiver_ = nullptr;
    uint32_t sent_ = 0;
};

TEST_F(ReceiveTest, ParcelsOfOtherChannelsWaitForTheirReader) {
    make();
    send_data(5, "abc");
    send_data(2, "xy");
    uint32_t transaction = 0;
    bool eot = false;
    // A reader of channel 2: the first parcel goes to channel 5, the second satisfies it.
    while (transact_receive_get_available(receiver_, 2) == 0)
        ASSERT_TRUE(ok(transact_receive_for_channel(receiver_, 2, &transaction, &eot)));
    EXPECT_EQ(transact_receive_get_count(receiver_), 2u);
    EXPECT_EQ(read(2, 10), "xy");
    EXPECT_EQ(transact_receive_get_available(receiver_, 5), 3u);
    EXPECT_EQ(read(5, 2), "ab");
    EXPECT_EQ(read(5, 2), "c");
    // The count is back to 0 only because both channels were read dry; a parcel's memory stays in
    // use while any of its bytes wait.
    EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);
}

TEST_F(ReceiveTest, EotEndsEveryChannelAndNextMovesOn) {
    make();
    send_data(3, "left unread");
    send_data(1, "", 2);  // empty EOC parcel: stores nothing, ends channel 1
    bool eot = true;
    ASSERT_TRUE(ok(receive_one(&eot)));
    ASSERT_TRUE(ok(receive_one(&eot)));
    EXPECT_FALSE(eot);
    EXPECT_TRUE(transact_receive_channel_ended(receiver_, 1));
    EXPECT_EQ(transact_receive_get_available(receiver_, 1), 0u);
    EXPECT_FALSE(transact_receive_channel_ended(receiver_, 7));

    RawParcel end;
    // In the parcel flags used throughout these tests, 1 marks compressed data, 2 the end of a
    // channel, 4 the end of the transaction and 8 data whose trailer is not checked.
    end.flags = 4;
    send(end);
    ASSERT_TRUE(ok(receive_one(&eot)));
    EXPECT_TRUE(eot);
    for (uint32_t channel = 0; channel < 32; ++channel)
        EXPECT_TRUE(transact_receive_channel_ended(receiver_, channel)) << channel;

    // Moving on raises the transaction from 1 to 2, clears the end marks of the channels and drops
    // the unread bytes of channel 3 together with their memory.
    transact_receive_next(receiver_);
    EXPECT_EQ(transact_receive_get_transaction(receiver_), 2u);
    EXPECT_FALSE(transact_receive_eot_received(receiver_));
    EXPECT_FALSE(transact_receive_channel_ended(receiver_, 1));
    EXPECT_EQ(transact_receive_get_available(receiver_, 3), 0u);  // discarded
    EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);

    RawParcel next;
    // The transaction number must match the receiver's new one, while parcel numbers run on across
    // transactions: this is parcel 4.
    next.transaction = 2;
    next.channel = 3;
    next.data = {'o', 'k'};
    send(next);
    ASSERT_TRUE(ok(receive_one()));
    EXPECT_EQ(read(3, 2), "ok");
}

TEST_F(ReceiveTest, MalformedParcelsAreRefused) {
    struct Case {
        const char *name;
        RawParcel parcel;
        const char *message;
    };
    auto with = [](uint16_t channel, uint16_t flags, std::vector<uint8_t> data) {
        RawParcel parcel;
        parcel.channel = channel;
        parcel.flags = flags;
        parcel.data = std::move(data);
        return parcel;
    };
    std::vector<Case> cases;
    // A new receiver expects parcel 1, so starting with 2 counts as a gap.
    cases.push_back({"skipped number", with(0, 0, {1}), "Parcel has bad parcel num."});
    cases.back().parcel.number = 2;
    // The flags are sums: 5 is end of transaction plus compressed, and 6 is end of transaction
    // plus end of channel. An end-of-transaction parcel must stand alone and carry no data.
    cases.push_back({"EOT + compress", with(0, 5, {}), "Parcel has EOT + Compress."});
    cases.push_back({"EOT + EOC", with(0, 6, {}), "Parcel has EOT + EOC."});
    cases.push_back({"EOT with data", with(0, 4, {9}), "Parcel has EOT + non-zero block length."});
    cases.push_back({"bad trailer", with(1, 0, {1, 2, 3}), "Inbound parcel trailer CRC check failed."});
    cases.back().parcel.bad_trailer = true;
    cases.push_back({"bad header CRC", with(1, 0, {1}), "Inbound parcel header CRC check failed."});
    cases.back().parcel.bad_header_crc = true;
    // Valid channels are 0 to 31, so 32 is the first one refused.
    cases.push_back({"channel 32", with(32, 0, {1}), "Parcel has bad channel number."});
    cases.push_back({"transaction 2", with(1, 0, {1}), "Parcel has bad transact number."});
    cases.back().parcel.transaction = 2;
    // Compressed data is accepted only on a channel that has been switched to decompression, which
    // a fresh receiver has not done for channel 1.
    cases.push_back({"compressed on a plain channel", with(1, 1, {1}),
                     "Received compressed inbound parcel for an uncompressed channel."});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new connection and a new receiver, so that neither leftover bytes nor
        // an earlier error can influence it. The parcel counter restarts with them.
        pair_.close();
        pair_.open();
        sent_ = 0;
        if (receiver_ != nullptr)
            transact_receive_destroy(receiver_);
        receiver_ = nullptr;
        make();
        send(c.parcel);
        expect_error(receive_one(), TL_ERROR_NETWORK, {c.message});
        // A refused parcel must hand back whatever buffer it was given, also when the fault shows
        // only in the trailer, after the data has been read.
        EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);
        for (uint32_t channel = 0; channel < 32; ++channel)
            EXPECT_EQ(transact_receive_get_available(receiver_, channel), 0u);
    }
}

// A reader's target takes a plain parcel of its channel that fits while nothing of the
// channel waits: the bytes land there, checked, and never wait on the channel. Any
// other parcel goes the usual way. Cases: (waiting before, parcel channel, flags,
// room, bad trailer) -> placed, waiting after, error.
TEST_F(ReceiveTest, PlainParcelsLandInTheReadersBuffer) {
    struct Case {
        const char *name;
        const char *before;  // already waiting on channel 3
        uint16_t channel;
        uint16_t flags;
        uint64_t room;
        bool bad_trailer;
        uint64_t placed;
        uint64_t waiting;
        const char *error;
    };
    // The parcel has 10 bytes. With room for 9 it is queued whole, not split. With "xy" already
    // waiting it is queued behind them, 2 + 10 = 12, because placing it directly would let it
    // overtake older bytes.
    const Case cases[] = {
        {"fits", "", 3, 0, 64, false, 10, 0, nullptr},
        {"fits exactly, ends the channel", "", 3, 2, 10, false, 10, 0, nullptr},
        {"unchecked, trailer ignored", "", 3, 8, 64, true, 10, 0, nullptr},
        {"another channel", "", 4, 0, 64, false, 0, 0, nullptr},
        {"larger than the room", "", 3, 0, 9, false, 0, 10, nullptr},
        {"bytes wait before it", "xy", 3, 0, 64, false, 0, 12, nullptr},
        {"bad trailer", "", 3, 0, 64, true, 0, 0, "Inbound parcel trailer CRC check failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pair_.close();
        pair_.open();
        sent_ = 0;
        if (receiver_ != nullptr)
            transact_receive_destroy(receiver_);
        receiver_ = nullptr;
        make();
        // The earlier bytes are received in the normal way first, so they are waiting on channel 3
        // before the reader offers its buffer.
        if (*c.before != '\0') {
            send_data(3, c.before);
            ASSERT_TRUE(ok(receive_one()));
        }
        RawParcel parcel;
        parcel.channel = c.channel;
        parcel.flags = c.flags;
        const std::string text = "0123456789";
        parcel.data.assign(text.begin(), text.end());
        parcel.bad_trailer = c.bad_trailer;
        send(parcel);
        std::string target(64, '.');
        // Starts at a value no case expects, so that a call which failed to set it, even to 0,
        // would be noticed.
        uint64_t placed = 99;
        uint32_t transaction = 0;
        bool eot = true;
        errstack_t *error =
            transact_receive_parcel_into(receiver_, 3, target.data(), c.room, &placed, &transaction, &eot);
        if (c.error != nullptr) {
            expect_error(error, TL_ERROR_NETWORK, {c.error});
        } else {
            ASSERT_TRUE(ok(error));
            EXPECT_FALSE(eot);
        }
        EXPECT_EQ(placed, c.placed);
        if (c.error == nullptr) {  // a failed parcel may have left its bytes there
            EXPECT_EQ(target.substr(0, placed), text.substr(0, placed));
            // The target was filled with dots, so a dot right after the placed bytes shows that
            // nothing was written beyond them.
            EXPECT_EQ(target[placed], '.');
        }
        EXPECT_EQ(transact_receive_get_available(receiver_, 3), c.waiting);
        EXPECT_EQ(transact_receive_channel_ended(receiver_, 3),
                  c.error == nullptr && c.channel == 3 && (c.flags & 2) != 0);
        // The reader's buffer belongs to the caller and may be gone after the call, so the
        // receiver must not keep a pointer to it, not even after an error.
        EXPECT_EQ(receiver_->direct, nullptr);
        // In the case of another channel nothing waits on channel 3, but the 10 bytes are held for
        // channel 4, so the memory count is not expected to be 0 there.
        if (c.waiting == 0 && c.channel == 3) {
            EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);
        }
    }
}

TEST_F(ReceiveTest, UncheckedParcelIgnoresItsTrailer) {
    make();
    RawParcel parcel;
    parcel.channel = 4;
    parcel.flags = 8;
    parcel.data = {'h', 'i'};
    parcel.bad_trailer = true;
    send(parcel);
    ASSERT_TRUE(ok(receive_one()));
    EXPECT_EQ(read(4, 5), "hi");
}

TEST_F(ReceiveTest, OverlongLengthIsRefusedBeforeAnyDataIsRead) {
    make();
    RawParcel parcel;
    parcel.number = 1;
    parcel.channel = 1;
    parcel.declare_length = true;
    // One byte above 16,777,216, the largest length accepted, so that the two halves of the test
    // enclose the limit from both sides.
    parcel.declared_length = 16777217;
    std::vector<uint8_t> bytes = build_parcel(parcel);
    // Only the header part goes out, then the client closes: reading data would end
    // with "closed connection" instead of the length check.
    ASSERT_TRUE(cs_write(pair_.client, bytes.data(), 24));
    ASSERT_TRUE(ok(cs_destroy(pair_.client)));
    // The client end is already destroyed; clearing the pointer keeps the pair from destroying it
    // again on close.
    pair_.client = nullptr;
    expect_error(receive_one(), TL_ERROR_NETWORK, {"Parcel has length that is too big (sanity check)."});

    // 16,777,216 is still allowed: the data is awaited (and the closed peer ends it).
    transact_receive_destroy(receiver_);
    receiver_ = nullptr;
    pair_.close();
    pair_.open();
    make();
    parcel.declared_length = 16777216;
    bytes = build_parcel(parcel);
    ASSERT_TRUE(cs_write(pair_.client, bytes.data(), 24));
    ASSERT_TRUE(ok(cs_destroy(pair_.client)));
    pair_.client = nullptr;
    errstack_t *error = receive_one();
    ASSERT_NE(error, nullptr);
    // The first entry is the innermost cause. A closed socket here proves that the length passed
    // its check and that the receiver went on to wait for data.
    EXPECT_EQ(tl_test::entries(error).front(), "Socket has been closed at remote.");
    es_destroy(error);
}

TEST_F(ReceiveTest, ReadLimitBoundsTheDeclaredLength) {
    // A peer under the pre-authentication cap gets nothing reserved for a length it
    // could never send; the connection stays open, so only the bound can end the read.
    cs_set_read_limit(pair_.server, 65536);
    make();
    RawParcel parcel;
    parcel.number = 1;
    parcel.channel = 1;
    parcel.declare_length = true;
    parcel.declared_length = 16777216;
    std::vector<uint8_t> bytes = build_parcel(parcel);
    ASSERT_TRUE(cs_write(pair_.client, bytes.data(), 24));
    expect_error(receive_one(), TL_ERROR_NETWORK, {"Parcel has length beyond what the peer may send."});

    // Within the cap the parcel is received as usual; lifting the cap admits any length.
    transact_receive_destroy(receiver_);
    receiver_ = nullptr;
    pair_.close();
    pair_.open();
    cs_set_read_limit(pair_.server, 65536);
    EXPECT_EQ(cs_get_read_allowance(pair_.server), 65536u);
    make();
    sent_ = 0;
    send_data(1, std::string(60000, 'x'));
    ASSERT_TRUE(ok(receive_one()));
    EXPECT_EQ(read(1, 60000).size(), 60000u);
    // Zero means no cap, which the allowance reports as UINT64_MAX. The 100,000 bytes that follow
    // would not have fitted under the old cap.
    cs_set_read_limit(pair_.server, 0);
    EXPECT_EQ(cs_get_read_allowance(pair_.server), UINT64_MAX);
    send_data(1, std::string(100000, 'y'));
    ASSERT_TRUE(ok(receive_one()));
    EXPECT_EQ(read(1, 100000).size(), 100000u);
}

TEST_F(ReceiveTest, ClosedPeerWhileReadingHeader) {
    make();
    // Five bytes are less than a parcel header, so the receiver is still waiting for the remainder
    // when the peer closes.
    ASSERT_TRUE(cs_write(pair_.client, "12345", 5));
    ASSERT_TRUE(ok(cs_destroy(pair_.client)));
    pair_.client = nullptr;
    errstack_t *error = receive_one();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    EXPECT_EQ(tl_test::entries(error).front(), "Socket has been closed at remote.");
    es_destroy(error);
}

TEST_F(ReceiveTest, UnreadDataBeyondTheLimitIsOutOfParcelSpace) {
    make();
    // A limit below the minimum is raised to it, so passing 0 is a way to get the smallest one.
    transact_receive_set_limit(receiver_, 0);  // the least limit: 3,276,800 bytes
    EXPECT_EQ(receiver_->manager->limit, PARCEL_MINIMUM_LIMIT);
    std::vector<uint8_t> data(262144, 0x5A);
    // 13 parcels of 256 KiB do not fit into 3,276,800 bytes; a writer thread keeps the
    // socket fed while this thread receives.
    std::vector<std::vector<uint8_t>> wire;
    // Twelve parcels hold 12 x 262,144 = 3,145,728 bytes of data and fit; a thirteenth would bring
    // the data to 3,407,872, above the limit.
    for (uint32_t i = 1; i <= 13; ++i) {
        RawParcel parcel;
        parcel.number = i;
        parcel.channel = 6;
        parcel.data = data;
        wire.push_back(build_parcel(parcel));
    }
    cs_t *client = pair_.client;
    std::thread writer([&] {
        for (auto &bytes : wire)
            if (!cs_write(client, bytes.data(), static_cast<int64_t>(bytes.size())))
                return;
    });
    errstack_t *error = nullptr;
    int stored = 0;
    while ((error = receive_one()) == nullptr)
        ++stored;
    // The thread uses the local vector wire and the client connection, so it has to finish before
    // either goes away.
    writer.join();
    EXPECT_EQ(stored, 12);
    expect_error(error, TL_ERROR_OUT_OF_RESOURCES, {"Out of parcel space."});
    // Running out of space refuses only the new parcel; the twelve stored before it stay readable.
    EXPECT_EQ(transact_receive_get_available(receiver_, 6), 12u * 262144u);
    // Reading gives the memory back.
    EXPECT_EQ(transact_receive_discard(receiver_, 6, UINT64_MAX), 12u * 262144u);
    EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);
}

TEST_F(ReceiveTest, DataAfterTheChannelsEocIsRefused) {
    make();
    // The end mark travels on a parcel that also has data: "a" is stored first and then the
    // channel ends, so "a" stays readable although the next parcel is refused.
    send_data(2, "a", 2);
    send_data(2, "b");
    ASSERT_TRUE(ok(receive_one()));
    expect_error(receive_one(), -1, {"Channel has EOC set."});
    EXPECT_EQ(read(2, 5), "a");
    EXPECT_EQ(parcel_manager_memory_in_use(receiver_->manager), 0u);
}

TEST_F(ReceiveTest, ParcelManagerReusesStandardBuffers) {
    parcel_manager_t *manager = nullptr;
    ASSERT_TRUE(ok(parcel_manager_create(&manager)));
    parcel_buffer_t *small = nullptr;
    // A buffer needs 23 bytes besides the data. 65,513 + 23 = 65,536 just fills a standard buffer,
    // while 65,514 needs 65,537 and gets a buffer of its own size.
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 65513, false, &small)));
    EXPECT_EQ(small->capacity, PARCEL_BUFFER_STANDARD);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 65536u);
    parcel_buffer_t *large = nullptr;
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 65514, false, &large)));
    EXPECT_EQ(large->capacity, 65514u + 23u);
    parcel_manager_release(manager, small, false);
    parcel_manager_release(manager, large, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
    parcel_buffer_t *again = nullptr;
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 10, false, &again)));
    // Standard buffers are interchangeable, so even a request for 10 bytes takes the released one;
    // only its length is set anew.
    EXPECT_EQ(again, small);  // the spare came back
    EXPECT_EQ(again->length, 10u);
    parcel_manager_release(manager, again, false);
    parcel_manager_destroy(manager);
}

TEST_F(ReceiveTest, ParcelManagerReusesLargeBuffersWithinBound) {
    parcel_manager_t *manager = nullptr;
    ASSERT_TRUE(ok(parcel_manager_create(&manager)));
    // A full data parcel's buffer comes back for the next, smaller or equal, parcel and
    // counts at its real capacity while handed out.
    parcel_buffer_t *full = nullptr;
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 262160, false, &full)));
    const uint64_t capacity = full->capacity;
    EXPECT_EQ(capacity, 262160u + 23u);
    parcel_manager_release(manager, full, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
    EXPECT_EQ(parcel_manager_spare_bytes(manager), capacity);
    parcel_buffer_t *again = nullptr;
    // The spare of 262,183 bytes serves the smaller request and is counted in full. Counting only
    // the 100,000 asked for would understate the memory held.
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 100000, false, &again)));
    EXPECT_EQ(again, full);
    EXPECT_EQ(again->length, 100000u);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), capacity);
    EXPECT_EQ(parcel_manager_spare_bytes(manager), 0u);
    parcel_manager_release(manager, again, false);

    // A larger parcel than any spare gets a buffer of its own; the spares stay.
    parcel_buffer_t *larger = nullptr;
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 300000, false, &larger)));
    EXPECT_NE(larger, full);
    EXPECT_EQ(larger->capacity, 300000u + 23u);
    EXPECT_EQ(parcel_manager_spare_bytes(manager), capacity);
    parcel_manager_release(manager, larger, false);

    // Only a handful are kept, the largest of those released, and none past the cap.
    std::vector<parcel_buffer_t *> many(PARCEL_LARGE_SPARE_MAX + 3);
    for (size_t i = 0; i < many.size(); ++i)
        ASSERT_TRUE(ok(parcel_manager_allocate(manager, 70000 + 10000 * i, false, &many[i])));
    parcel_buffer_t *huge = nullptr;
    // With the 23 extra bytes this buffer exceeds the capacity up to which a spare is kept, so it
    // is freed on release although it is the largest.
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, PARCEL_LARGE_SPARE_CAPACITY, false, &huge)));
    EXPECT_EQ(parcel_manager_spare_bytes(manager), 0u);  // both spares were handed out again
    std::vector<uint64_t> capacities;
    for (parcel_buffer_t *buffer : many) {
        // The real capacity is recorded, not derived from the request, because the first requests
        // were served from bigger spares.
        capacities.push_back(buffer->capacity);
        parcel_manager_release(manager, buffer, false);
    }
    parcel_manager_release(manager, huge, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
    // Sorting through reverse iterators puts the largest first, so the sum below covers exactly
    // the buffers that should have been kept.
    std::sort(capacities.rbegin(), capacities.rend());
    uint64_t largest = 0;
    for (uint32_t i = 0; i < PARCEL_LARGE_SPARE_MAX; ++i)
        largest += capacities[i];
    EXPECT_EQ(parcel_manager_spare_bytes(manager), largest);
    parcel_manager_destroy(manager);
}

TEST_F(ReceiveTest, ParcelManagerSpareBeyondTheLimitIsNotHandedOut) {
    parcel_manager_t *manager = nullptr;
    ASSERT_TRUE(ok(parcel_manager_create(&manager)));
    parcel_buffer_t *full = nullptr;
    // Leaves one spare of 400,000 + 23 = 400,023 bytes for the request further down.
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, 400000, false, &full)));
    parcel_manager_release(manager, full, false);
    // Fill the memory up so that the spare's capacity no longer fits but a buffer of the
    // asked size does: the request is served with a fresh buffer of that size.
    manager->limit = PARCEL_MINIMUM_LIMIT;
    std::vector<parcel_buffer_t *> held;
    // Each request for 65,000 takes a standard buffer of 65,536. With the limit at 3,276,800 the
    // loop stops after 44 of them, at 2,883,584 in use, leaving a room of 393,216, too little for
    // the spare.
    while (parcel_manager_memory_in_use(manager) + 400023 < manager->limit) {
        parcel_buffer_t *block = nullptr;
        ASSERT_TRUE(ok(parcel_manager_allocate(manager, 65000, false, &block)));
        held.push_back(block);
    }
    const uint64_t room = manager->limit - parcel_manager_memory_in_use(manager);
    ASSERT_GT(room, 100023u);
    parcel_buffer_t *fits = nullptr;
    // Asks for 393,192 bytes, which with the 23 extra make 393,215, one below the room. The spare
    // would be big enough, but counting its capacity would pass the limit.
    ASSERT_TRUE(ok(parcel_manager_allocate(manager, room - 24, false, &fits)));
    EXPECT_EQ(fits->capacity, room - 1);
    EXPECT_LT(parcel_manager_memory_in_use(manager), manager->limit);
    parcel_manager_release(manager, fits, false);
    for (parcel_buffer_t *block : held)
        parcel_manager_release(manager, block, false);
    EXPECT_EQ(parcel_manager_memory_in_use(manager), 0u);
    parcel_manager_destroy(manager);
}

TEST_F(ReceiveTest, AssertionsOnMisuse) {
    make();
    EXPECT_ASSERTION(transact_receive_get_available(receiver_, 32), "Channel out of range!");
    // Decompression can be set once per channel, and only while no data waits there, since bytes
    // already queued were stored as plain data.
    transact_receive_set_decompression(receiver_, 3);
    EXPECT_ASSERTION(transact_receive_set_decompression(receiver_, 3), "Twice.");
    // This receiver was made without a thread, so there is no waiting reader that a wake could
    // reach.
    EXPECT_ASSERTION(transact_receive_wake_channel(receiver_, 3), "Transact receive threads not enabled");
    send_data(4, "x");
    ASSERT_TRUE(ok(receive_one()));
    EXPECT_ASSERTION(transact_receive_set_decompression(receiver_, 4),
                     "Decompression cannot be turned on with data waiting.");
}

TEST_F(ReceiveTest, ReceiveThreadFillsChannelsAndPausesAtEot) {
    make(true);
    send_data(9, "from the thread");
    RawParcel end;
    end.flags = 4;
    send(end);
    uint32_t transaction = 0;
    bool eot = false;
    bool ended = false;
    // No end mark was sent for channel 9 itself; the end of the transaction ends it. The data
    // queued before that can still be read.
    ASSERT_TRUE(ok(transact_receive_wait_channel_end(receiver_, 9, &ended)));
    EXPECT_TRUE(ended);
    EXPECT_EQ(read(9, 100), "from the thread");
    ASSERT_TRUE(ok(transact_receive_next_parcel(receiver_, &transaction, &eot)));
    EXPECT_TRUE(eot);

    // The thread does not read the next transaction's parcels before the finish.
    RawParcel next;
    next.transaction = 2;
    next.channel = 1;
    next.data = {'n'};
    send(next);
    // The parcel was sent before this call but belongs to transaction 2; only moving on lets the
    // thread read it.
    transact_receive_next(receiver_);
    ASSERT_TRUE(ok(transact_receive_for_channel(receiver_, 1, &transaction, &eot)));
    // The first wait may return before the data is there, so the loop asks again until channel 1
    // holds the byte.
    while (transact_receive_get_available(receiver_, 1) == 0)
        ASSERT_TRUE(ok(transact_receive_for_channel(receiver_, 1, &transaction, &eot)));
    EXPECT_EQ(transaction, 2u);
    EXPECT_EQ(read(1, 1), "n");

    // A woken reader returns without data.
    transact_receive_wake_channel(receiver_, 7);
    // Nothing was ever sent on channel 7. The wake comes before the wait and is remembered,
    // otherwise this call would block.
    ASSERT_TRUE(ok(transact_receive_for_channel(receiver_, 7, &transaction, &eot)));
    EXPECT_EQ(transact_receive_get_available(receiver_, 7), 0u);
}

TEST_F(ReceiveTest, ReceiveThreadFailureReachesEveryReader) {
    make(true);
    RawParcel bad;
    bad.channel = 2;
    bad.data = {1};
    bad.bad_header_crc = true;
    send(bad);
    uint32_t transaction = 0;
    bool eot = false;
    // The thread meets the error on its own, and it has to be kept: the reader of a channel and
    // the reader of the next parcel each get it, one after the other.
    expect_error(transact_receive_for_channel(receiver_, 2, &transaction, &eot), TL_ERROR_NETWORK,
                 {"Inbound parcel header CRC check failed."});
    expect_error(transact_receive_next_parcel(receiver_, &transaction, &eot), TL_ERROR_NETWORK,
                 {"Inbound parcel header CRC check failed."});
    // The failed state remains after both readers have had their error, so it is not used up by
    // the first one to ask.
    EXPECT_EQ(mutex_variable_get(receiver_->manager->blocking), PARCEL_STATE_FAILED);
}

}  // namespace

}  // namespace transact_receive_test
