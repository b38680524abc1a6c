/*
 * Checks how observation objects, which are lists of description and value texts, travel as fixed
 * records of 209 bytes. Some tests convert to and from a memory block, and others pass the records
 * between the two ends of a connected transact pair. A received block must be a whole number of
 * records. In a list, the objects are framed by a marker byte on channel 4 and a big-endian block
 * length on channel 2, with the records themselves on channel 3.
 */
#include "net/tl_trans_observe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "net/transact.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "transact_test_support.h"

namespace tl_trans_observe_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

// Owns both transact ends, the connections below them and the observation objects listed in made_.
// Teardown destroys the transact ends before closing the connections they were created on.
class TransObserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        pair_.open();
        client_ = transact_create(pair_.client);
        server_ = transact_create(pair_.server);
    }
    void TearDown() override {
        for (tl_observe_t *observe : made_)
            tl_observe_destroy(observe);
        transact_destroy(client_);
        transact_destroy(server_);
        pair_.close();
    }
    tl_observe_t *make(std::vector<std::pair<std::string, std::string>> values) {
        tl_observe_t *observe = nullptr;
        EXPECT_TRUE(ok(tl_observe_create(&observe)));
        for (auto &[description, value] : values)
            tl_observe_set_value(observe, description.c_str(), value.c_str(), UINT32_MAX);
        // Registering the object here leaves its destruction to TearDown, even when a failed
        // ASSERT leaves the test early.
        made_.push_back(observe);
        return observe;
    }
    std::string value(tl_observe_t *observe, const char *description) {
        tl_observe_value_t entry;
        tl_observe_get_value(observe, description, 0, &entry);
        // The length is bounded by the field size, so a value without a terminator cannot make the
        // helper read past the entry.
        return std::string(entry.value, strnlen(entry.value, sizeof entry.value));
    }

    tl_test::ConnectionPair pair_;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
    std::vector<tl_observe_t *> made_;
};

TEST_F(TransObserveTest, SerialiseAndDeserialise) {
    tl_observe_t *observe = make({{"Bytes", "12"}, {"State", "running"}});
    uint32_t length = 0;
    rope_t *block = nullptr;
    ASSERT_TRUE(ok(tl_trans_observe_serialise(observe, &length, &block)));
    ASSERT_EQ(length, 2u * 209u);
    ASSERT_EQ(rope_get_length(block), 418u);
    EXPECT_STREQ(reinterpret_cast<const char *>(rope_get_data(block)), "Bytes");
    // A record is 81 bytes of description followed by 128 bytes of value, 209 together, so the
    // second record starts at offset 209.
    EXPECT_STREQ(reinterpret_cast<const char *>(rope_get_data(block) + 81), "12");
    EXPECT_STREQ(reinterpret_cast<const char *>(rope_get_data(block) + 209), "State");

    tl_observe_t *copy = nullptr;
    ASSERT_TRUE(ok(tl_trans_observe_deserialise(length, rope_get_data(block), &copy)));
    // Deserialising creates a new object that the caller owns, so it joins the list that TearDown
    // destroys.
    made_.push_back(copy);
    EXPECT_EQ(tl_observe_count(copy), 2u);
    EXPECT_EQ(value(copy, "State"), "running");

    tl_observe_t *none = nullptr;
    // 208 is one byte short of a record; the call must fail and leave the output pointer null.
    expect_error(tl_trans_observe_deserialise(208, rope_get_data(block), &none), -1,
                 {"Error de-serialising observation data."});
    EXPECT_EQ(none, nullptr);
    // block and copy still hold the earlier results, and both calls insist on a null output
    // pointer, so that an existing object is not overwritten and lost.
    EXPECT_ASSERTION((void)tl_trans_observe_serialise(observe, &length, &block), "Argument rope must be NULL.");
    EXPECT_ASSERTION((void)tl_trans_observe_deserialise(0, nullptr, &copy), "Argument observe must be NULL");
    rope_destroy(block);
}

TEST_F(TransObserveTest, ReceiveIntoAnObjectTakesWholeRecords) {
    // Two records plus one stray byte. Channel 3 gets the 418 bytes that divide evenly, and
    // channel 4 gets all 419, which leaves a remainder of 1 and must be refused.
    std::vector<uint8_t> records(419, 0);
    std::memcpy(records.data(), "first", 5);
    std::memcpy(records.data() + 81, "1", 1);
    std::memcpy(records.data() + 209, "second", 6);
    std::memcpy(records.data() + 209 + 81, "2", 1);
    ASSERT_TRUE(ok(transact_write(client_, 3, records.data(), 418)));
    ASSERT_TRUE(ok(transact_end_channel(client_, 3)));
    ASSERT_TRUE(ok(transact_write(client_, 4, records.data(), 419)));
    ASSERT_TRUE(ok(transact_end(client_)));
    // Waiting for the end of the transaction brings both blocks in first, so the receives below
    // see complete data.
    ASSERT_TRUE(ok(transact_wait_end(server_)));

    tl_observe_t *observe = make({{"old", "x"}});
    ASSERT_TRUE(ok(tl_trans_observe_receive(observe, server_, 3)));
    // Receiving replaces the contents: the entry "old" is gone, otherwise the count would be 3.
    EXPECT_EQ(tl_observe_count(observe), 2u);
    EXPECT_EQ(value(observe, "second"), "2");
    // Nothing waiting: unchanged.
    ASSERT_TRUE(ok(tl_trans_observe_receive(observe, server_, 3)));
    EXPECT_EQ(tl_observe_count(observe), 2u);
    expect_error(tl_trans_observe_receive(observe, server_, 4), -1, {"Error receiving observation data."});
    EXPECT_EQ(tl_observe_count(observe), 2u);
}

TEST_F(TransObserveTest, ListOfObjectsArrivesInOrder) {
    array_t *list = array_create(sizeof(tl_observe_t *));
    // The empty object in the middle checks that an object without records still takes its place
    // in the list and is not skipped.
    tl_observe_t *objects[] = {make({{"A", "1"}}), make({}), make({{"C", "3"}, {"D", "4"}})};
    for (tl_observe_t *observe : objects)
        array_append(list, &observe);
    tl_trans_observe_send_list(list, client_);
    ASSERT_TRUE(ok(transact_end(client_)));

    array_t *received = array_create(sizeof(tl_observe_t *));
    errstack_t *error = nullptr;
    // Failures can surface in two ways, as a returned error stack or as an exception, so both are
    // checked.
    EXPECT_NO_THROW(error = tl_trans_observe_receive_list(received, server_));
    ASSERT_TRUE(ok(error));
    ASSERT_EQ(array_get_length(received), 3u);
    std::vector<tl_observe_t *> got;
    for (uwide i = 0; i < 3; ++i) {
        got.push_back(*static_cast<tl_observe_t **>(array_get(received, i)));
        made_.push_back(got.back());
    }
    EXPECT_EQ(tl_observe_count(got[0]), 1u);
    EXPECT_EQ(value(got[0], "A"), "1");
    EXPECT_EQ(tl_observe_count(got[1]), 0u);
    EXPECT_EQ(tl_observe_count(got[2]), 2u);
    EXPECT_EQ(value(got[2], "D"), "4");
    array_destroy(list);
    array_destroy(received);
}

TEST_F(TransObserveTest, ListWhoseBlockEndsEarlyRaises) {
    const uint8_t marker = 1;
    ASSERT_TRUE(ok(transact_write(client_, 4, &marker, 1)));
    // Announces one record of 209 bytes, but only 5 bytes follow before the transaction ends.
    ASSERT_TRUE(ok(transact_write_be32(client_, 2, 209)));
    ASSERT_TRUE(ok(transact_write(client_, 3, "short", 5)));
    ASSERT_TRUE(ok(transact_end(client_)));
    array_t *received = array_create(sizeof(tl_observe_t *));
    EXPECT_THROW((void)tl_trans_observe_receive_list(received, server_), tl::TransactError);
    // The transact object keeps its own error, so a copy goes to the helper.
    expect_error(es_copy(transact_get_error(server_)), TL_ERROR_NETWORK, {"Error reading 209 byte value."});
    EXPECT_EQ(array_get_length(received), 0u);
    array_destroy(received);
}

TEST_F(TransObserveTest, ReceivedTextsStayTerminated) {
    // A foreign peer's record with a full-width description and value.
    std::vector<uint8_t> record(209, 'v');
    std::memset(record.data(), 'd', 81);
    ASSERT_TRUE(ok(transact_write(client_, 3, record.data(), 209)));
    ASSERT_TRUE(ok(transact_end(client_)));
    ASSERT_TRUE(ok(transact_wait_end(server_)));
    tl_observe_t *observe = make({});
    ASSERT_TRUE(ok(tl_trans_observe_receive(observe, server_, 3)));
    tl_observe_value_t entry;
    // The last byte of each field gives way to the terminator, so the entry is found under 80
    // characters and its value has 127.
    tl_observe_get_value(observe, std::string(80, 'd').c_str(), 0, &entry);
    EXPECT_EQ(std::string(entry.value), std::string(127, 'v'));
}

}  // namespace

}  // namespace tl_trans_observe_test
