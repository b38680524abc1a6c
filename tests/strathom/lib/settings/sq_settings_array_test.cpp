/*
 * Exercises an array of numbered setting records: storing and reading values, parsing them from
 * text, copying them to and from a settings object, and carrying them over a network transaction.
 * The in-memory cases use array_ alone. The wire cases add a loopback client and server: the
 * client writes a body, deliver() ends that side and waits for the server, and only then is the
 * body read, into received_ or raw. Malformed bodies are written word by word on the client.
 * Misuse by a caller is expected to assert, while bad input from the peer must come back as an
 * error.
 */
#include "settings/sq_settings_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "lib_tellumar_c/net/net_test_support.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "settings/sq_setting.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_settings_array_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

// Gives each test its own empty array and destroys whatever array_ points to at the end, so a test
// may replace the array as long as it destroys the old one first.
class SettingsArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack library is process-wide, so it is initialised only once even when
        // several tests run in the same process.
        if (!es_is_initialised()) es_initialise();
        array_ = sq_settings_array_create();
    }
    void TearDown() override {
        if (array_ != nullptr)
            sq_settings_array_destroy(array_);
    }
    sq_settings_array *array_ = nullptr;
};

// A client and a server transaction over a loopback connection. The client writes a
// body and its EOT; the server receives up to that EOT, then reads.
class SettingsArrayWireTest : public SettingsArrayTest {
protected:
    // The base fixture comes first on the way up and last on the way down. A fatal failure inside
    // open_pair() only returns from that function, but googletest then skips the test body and
    // still calls TearDown.
    void SetUp() override {
        SettingsArrayTest::SetUp();
        open_pair();
    }
    void TearDown() override {
        close_pair();
        SettingsArrayTest::TearDown();
    }
    void open_pair() {
        listener_ = tl_test::listen_loopback(&port_);
        ASSERT_NE(listener_, nullptr);
        // Both ends live on one thread, so the connect has to complete from the listener's backlog
        // before the accept is called.
        ASSERT_TRUE(ok(cs_connect("127.0.0.1", port_, 10000, nullptr, nullptr, &client_connection_)));
        ASSERT_TRUE(ok(cs_accept(listener_, 10000, nullptr, &server_connection_)));
        client_ = transact_create(client_connection_);
        server_ = transact_create(server_connection_);
        received_ = sq_settings_array_create();
    }
    // Also called in the middle of a test that needs a new connection. The transactions go before
    // the connections they were created on, and the pointers are nulled at the end so that a later
    // call does not destroy the same objects twice.
    void close_pair() {
        sq_settings_array_destroy(received_);
        if (client_ != nullptr)
            transact_destroy(client_);
        if (server_ != nullptr)
            transact_destroy(server_);
        for (cs_t *connection : {client_connection_, server_connection_}) {
            if (connection != nullptr) {
                // A failure to close does not matter to the test, but the returned error belongs
                // to the caller and still has to be freed.
                errstack_t *error = cs_destroy(connection);
                if (error != nullptr)
                    es_destroy(error);
            }
        }
        if (listener_ != nullptr)
            tl_socket_close(listener_);
        received_ = nullptr;
        client_ = server_ = nullptr;
        client_connection_ = server_connection_ = nullptr;
        listener_ = nullptr;
    }
    // Ends the client's side and receives everything on the server.
    void deliver() {
        // Nothing more can be written by the client after this. Waiting for the server's end means
        // that later calls to transact_get_available see the complete channel, which the tests
        // that compare byte counts depend on.
        ASSERT_TRUE(ok(transact_end(client_)));
        ASSERT_TRUE(ok(transact_wait_end(server_)));
    }
    // The put helpers write to the client side only, before deliver(). Their ASSERT leaves just
    // the helper, so the calling test carries on after a failed write, though it is still reported
    // as failed.
    void put_be32(uint32_t channel, uint32_t value) { ASSERT_TRUE(ok(transact_write_be32(client_, channel, value))); }
    void put_be64(uint32_t channel, uint64_t value) { ASSERT_TRUE(ok(transact_write_be64(client_, channel, value))); }
    void put_bytes(uint32_t channel, const std::vector<uint8_t> &bytes) {
        ASSERT_TRUE(ok(transact_write(client_, channel, bytes.data(), bytes.size())));
    }

    tl_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
    cs_t *client_connection_ = nullptr;
    cs_t *server_connection_ = nullptr;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
    sq_settings_array *received_ = nullptr;
};

// The buffer is sized by the library first, because the serialiser is given only a cursor and no
// end to check against. The cursor is a separate variable since its address is passed.
std::vector<uint8_t> serialised(const sq_setting *record) {
    std::vector<uint8_t> bytes(sq_setting_serialised_size(record));
    uint8_t *cursor = bytes.data();
    sq_setting_serialise(record, &cursor);
    return bytes;
}

// Builds the bytes of one text record without going through an array, so tests can compare with
// the array's output or send records that the array's own setters would refuse.
std::vector<uint8_t> string_record(int32_t number, const char *text) {
    sq_setting record;
    sq_setting_init(&record);
    sq_setting_set_number(&record, number);
    sq_setting_set_string(&record, text);
    std::vector<uint8_t> bytes = serialised(&record);
    sq_setting_fini(&record);
    return bytes;
}

// The integer counterpart of string_record. The result is 16 bytes whatever the value, a size that
// the test of a record cut short by the channel relies on.
std::vector<uint8_t> integer_record(int32_t number, int64_t value) {
    sq_setting record;
    sq_setting_init(&record);
    sq_setting_set_number(&record, number);
    sq_setting_set_integer(&record, value);
    std::vector<uint8_t> bytes = serialised(&record);
    sq_setting_fini(&record);
    return bytes;
}

TEST_F(SettingsArrayTest, IntegerAndStringValues) {
    // Reading an absent setting is allowed: an integer gives 0 and a string gives null. A caller
    // that must tell an absent integer from a stored 0 has to ask sq_settings_array_contains.
    EXPECT_EQ(sq_settings_array_get_integer(array_, SQ_SETTINGS_CLUSTER_BODY_SIZE), 0);  // absent
    EXPECT_EQ(sq_settings_array_get_string(array_, SQ_SETTINGS_S3_BUCKET), nullptr);
    sq_settings_array_set_integer(array_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 1 << 20);
    // Setting the same number again replaces the record, so the count below is 2 and not 3.
    sq_settings_array_set_integer(array_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 2 << 20);
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_S3_BUCKET, "bucket")));
    EXPECT_EQ(sq_settings_array_count(array_), 2u);
    EXPECT_EQ(sq_settings_array_get_integer(array_, SQ_SETTINGS_CLUSTER_BODY_SIZE), 2 << 20);
    EXPECT_STREQ(sq_settings_array_get_string(array_, SQ_SETTINGS_S3_BUCKET), "bucket");
    EXPECT_EQ(sq_setting_number(sq_settings_array_lookup(array_, SQ_SETTINGS_S3_BUCKET)),
              static_cast<int32_t>(SQ_SETTINGS_S3_BUCKET));
}

TEST_F(SettingsArrayTest, SetTextConvertsIntegersAndBoundsStrings) {
    // Text for an integer setting goes through the unit parser: 64K is 64 * 1024 = 65536.
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, "64K")));
    EXPECT_EQ(sq_settings_array_get_integer(array_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH), 65536);
    // A deprecated setting yields no value and stores nothing.
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_BITMAP_BITS_PER_CHUNKLET, "5")));
    EXPECT_FALSE(sq_settings_array_contains(array_, SQ_SETTINGS_BITMAP_BITS_PER_CHUNKLET));

    // The limit of 4096 bytes includes the terminating null. 4095 characters need exactly 4096
    // bytes and fit; 4096 characters need 4097 and are refused.
    std::string longest(4095, 'x');
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_S3_ENDPOINT, longest.c_str())));
    std::string too_long(4096, 'x');
    expect_error(sq_settings_array_set_text(array_, SQ_SETTINGS_S3_ENDPOINT, too_long.c_str()),
                 SQ_ERROR_INVALID_ARGUMENT, {"Value requires 4097 bytes, maximum is 4096.", "Error setting S3Endpoint"});
    // The refused call left the earlier value in place, so the length is still 4095.
    EXPECT_EQ(std::strlen(sq_settings_array_get_string(array_, SQ_SETTINGS_S3_ENDPOINT)), 4095u);
}

TEST_F(SettingsArrayTest, MisuseIsAnAssertion) {
    // assertion_of runs the call and hands back the assertion's text; searching for a fragment
    // leaves the rest of that text free to change. S3Bucket holds text, so the integer setter must
    // not accept it.
    EXPECT_NE(tl_test::assertion_of([&] { sq_settings_array_set_integer(array_, SQ_SETTINGS_S3_BUCKET, 1); })
                  .find("Settings field must be an integer."),
              std::string::npos);
    // Journal holds an integer and is also absent here. The message is about the kind, so absence
    // does not hide the misuse behind a null result.
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_settings_array_get_string(array_, SQ_SETTINGS_JOURNAL); })
                  .find("Settings field must be a string."),
              std::string::npos);
    // Unlike the getters, lookup requires the record to be there. Callers check with
    // sq_settings_array_contains first when it may be missing.
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_settings_array_lookup(array_, SQ_SETTINGS_JOURNAL); })
                  .find("Settings array must contain a value for Journal."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([&] { sq_settings_array_check(nullptr); })
                  .find("Settings array must not be null."),
              std::string::npos);
}

TEST_F(SettingsArrayTest, ParseTextFillsTheArray) {
    // After the C escapes are resolved, the bucket line reads S3Bucket "my \"bucket\"". The parser
    // removes the outer quotes and turns each \" into a plain quote, and 128K becomes 128 * 1024 =
    // 131072.
    const char *block =
        "=====(BeginStrathomSettingsV2)=====\n"
        "MaximumChunkletLength 128K\n"
        "S3Bucket \"my \\\"bucket\\\"\"\n"
        "=====(EndStrathomSettingsV2)=====\n";
    ASSERT_TRUE(ok(sq_settings_array_parse_text(array_, block)));
    EXPECT_EQ(sq_settings_array_count(array_), 2u);
    EXPECT_EQ(sq_settings_array_get_integer(array_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH), 131072);
    EXPECT_STREQ(sq_settings_array_get_string(array_, SQ_SETTINGS_S3_BUCKET), "my \"bucket\"");

    // A name that belongs to no setting makes the parse fail with an error the caller must free,
    // not with an assertion, since such text can come from a user.
    errstack_t *error = sq_settings_array_parse_text(array_, "=====(BeginStrathomSettingsV2)=====\nNoSuch 1\n");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BAD_SETTING);
    es_destroy(error);
}

TEST_F(SettingsArrayTest, FillAndApplyRoundTrip) {
    sq_settings *source = sq_settings_create();
    sq_settings_set_integer(source, SQ_SETTINGS_CLUSTER_BODY_SIZE, 4 << 20);
    ASSERT_TRUE(ok(sq_settings_set_string(source, SQ_SETTINGS_S3_REGION, "eu-west-1")));
    sq_settings_array_fill(array_, source);
    // Filling copies every setting, including the ones still at their default, so the count is the
    // full table and not the two values changed above.
    EXPECT_EQ(sq_settings_array_count(array_), SQ_SETTINGS_COUNT);

    // The target starts from the defaults, so it can equal the source only if apply carried over
    // both the integer and the text that were changed.
    sq_settings *target = sq_settings_create();
    ASSERT_TRUE(ok(sq_settings_array_apply(array_, target)));
    uint32_t first = 0;
    // On a mismatch, first receives the number of a differing setting, and it is printed with the
    // failure.
    EXPECT_TRUE(sq_settings_compare(source, target, SQ_SETTINGS_COMPARE_ALL, &first)) << first;
    sq_settings_destroy(source);
    sq_settings_destroy(target);
}

TEST_F(SettingsArrayTest, ApplyOfARecordOfTheWrongKindIsAnError) {
    // Received arrays are checked on arrival; an array built by a caller that changed a
    // record's kind behind the array's back still gets an error, not an assertion.
    sq_settings_array_set_integer(array_, SQ_SETTINGS_S3_REQUEST_TIMEOUT, 5);
    // lookup returns the array's own record and not a copy, so a change made through this pointer
    // is what apply sees later. The array's setters check the kind and could not produce this
    // state.
    auto *record = const_cast<sq_setting *>(sq_settings_array_lookup(array_, SQ_SETTINGS_S3_REQUEST_TIMEOUT));
    sq_setting_set_string(record, "5");
    sq_settings *settings = sq_settings_create();
    expect_error(sq_settings_array_apply(array_, settings), SQ_ERROR_INVALID_ARGUMENT,
                 {"Setting S3RequestTimeout must hold an integer value."});
    sq_settings_destroy(settings);
}

TEST_F(SettingsArrayTest, DropCreateTimeAndUnknownError) {
    sq_settings_array_set_integer(array_, SQ_SETTINGS_COMPRESSION_FUNCTION, 4);  // create-time? checked below
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_INI_FILE_PATH, "extra.ini")));
    // The second argument is how many settings the server knows, so numbers from 176 upwards are
    // unknown to it. CompressionFunction lies below that and is not listed, while INIFilePath does
    // not.
    expect_error(sq_settings_array_unknown_error(array_, 176), SQ_ERROR_UNKNOWN_SETTINGS,
                 {"The following settings are not recognized by the server: INIFilePath."});
    EXPECT_EQ(sq_settings_array_unknown_error(array_, SQ_SETTINGS_ARRAY_ALL_KNOWN), nullptr);
    // With 187 known settings INIFilePath is covered, so there is nothing to report and the result
    // is null, just as with the value that stands for a server knowing all of them.
    EXPECT_EQ(sq_settings_array_unknown_error(array_, 187), nullptr);

    sq_settings_array_set_integer(array_, SQ_SETTINGS_CHUNKLET_PARSER, 2);
    sq_settings_array_set_integer(array_, SQ_SETTINGS_JOURNAL_FILE_SIZE, 1 << 20);
    // The expected outcome is taken from sq_settings_is_create_time and not written out, so this
    // keeps holding if a setting's classification changes: a setting stays in the array exactly
    // when the predicate is false.
    bool parser_create_time = sq_settings_is_create_time(SQ_SETTINGS_CHUNKLET_PARSER);
    sq_settings_array_drop_create_time(array_, nullptr);
    EXPECT_EQ(sq_settings_array_contains(array_, SQ_SETTINGS_CHUNKLET_PARSER), !parser_create_time);
    for (uint32_t number : {SQ_SETTINGS_COMPRESSION_FUNCTION, SQ_SETTINGS_JOURNAL_FILE_SIZE,
                            SQ_SETTINGS_INI_FILE_PATH})
        EXPECT_EQ(sq_settings_array_contains(array_, static_cast<int32_t>(number)), !sq_settings_is_create_time(number))
            << number;
}

// ---- The "SetSettings" body ------------------------------------------------------------

TEST_F(SettingsArrayWireTest, SetSettingsRoundTrip) {
    sq_settings_array_set_integer(array_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 8 << 20);
    // The negative value checks that the sign survives being carried as raw words on the wire.
    sq_settings_array_set_integer(array_, SQ_SETTINGS_VERIFY_THREAD_COUNT, -3);
    sq_settings_array_set_integer(array_, SQ_SETTINGS_S3_REQUEST_TIMEOUT, 30);
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_S3_BUCKET, "b")));
    ASSERT_TRUE(ok(sq_settings_array_write_set_settings(array_, client_)));
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_set_settings(received_, server_)));
    EXPECT_EQ(sq_settings_array_count(received_), 4u);
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_CLUSTER_BODY_SIZE), 8 << 20);
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_VERIFY_THREAD_COUNT), -3);
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_S3_REQUEST_TIMEOUT), 30);
    EXPECT_STREQ(sq_settings_array_get_string(received_, SQ_SETTINGS_S3_BUCKET), "b");
}

TEST_F(SettingsArrayWireTest, OnlyNewStyleEntryWritesZeroCountsAndOneRecord) {
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_S3_ENDPOINT, "https://s3.example")));
    ASSERT_TRUE(ok(sq_settings_array_write_set_settings(array_, client_)));
    deliver();
    // Read the body raw: counts 0, 0, 0 and one framed record.
    for (uint32_t channel : {1u, 2u, 3u}) {
        // Four bytes are the count itself, so this also proves that no number or value follows it.
        EXPECT_EQ(transact_get_available(server_, channel), 4u);
        // Starts at a wrong value, so a read that left the variable untouched would be caught.
        uint32_t count = 1;
        ASSERT_TRUE(ok(transact_read_be32(server_, channel, &count)));
        EXPECT_EQ(count, 0u);
    }
    std::vector<uint8_t> expected = string_record(SQ_SETTINGS_S3_ENDPOINT, "https://s3.example");
    // A record on channel 4 is preceded by its size as a 32-bit word, hence the extra 4 bytes.
    ASSERT_EQ(transact_get_available(server_, 4), 4 + expected.size());
    uint32_t size = 0;
    ASSERT_TRUE(ok(transact_read_be32(server_, 4, &size)));
    EXPECT_EQ(size, expected.size());
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(transact_read_available(server_, 4, bytes.data(), size), size);
    EXPECT_EQ(bytes, expected);
}

TEST_F(SettingsArrayWireTest, OnlyNewStyleEntryReadsBackAlone) {
    // Three zero counts must not make the reader stop early; it still has to go on to the records
    // on channel 4.
    sq_settings_array_set_integer(array_, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES, 5);
    ASSERT_TRUE(ok(sq_settings_array_write_set_settings(array_, client_)));
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_set_settings(received_, server_)));
    EXPECT_EQ(sq_settings_array_count(received_), 1u);
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES), 5);
}

TEST_F(SettingsArrayWireTest, CountsThatDifferAreRefused) {
    // Channels 1, 2 and 3 open with the setting, field and value counts, which must agree because
    // numbers and values are paired by position. No numbers are sent, so the refusal has to come
    // from the counts alone.
    put_be32(1, 3);
    put_be32(2, 3);
    put_be32(3, 2);
    deliver();
    expect_error(sq_settings_array_read_set_settings(received_, server_), SQ_ERROR_INVALID_ARGUMENT,
                 {"SetSettings transaction pre-v128 setting count (3), field count (3) and value count (2) do not "
                  "all match."});
}

TEST_F(SettingsArrayWireTest, CountAbove176IsRefused) {
    // 177 is the first count past the limit of 176. The counts agree with each other, which rules
    // out the mismatch error.
    for (uint32_t channel : {1u, 2u, 3u})
        put_be32(channel, 177);
    deliver();
    expect_error(sq_settings_array_read_set_settings(received_, server_), SQ_ERROR_INVALID_ARGUMENT,
                 {"SetSettings pre-v128 setting count (177)must be no more than 176."});
}

TEST_F(SettingsArrayWireTest, MissingValuesAreTheChannelsReadError) {
    for (uint32_t channel : {1u, 2u, 3u})
        put_be32(channel, 2);
    // Two pairs are promised but only one is written, so the reader runs into the end of the
    // channel while looking for the second.
    put_be64(2, SQ_SETTINGS_JOURNAL_FILE_SIZE);
    put_be64(3, 1);
    deliver();  // the second number and value never come
    errstack_t *error = sq_settings_array_read_set_settings(received_, server_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    es_destroy(error);
}

TEST_F(SettingsArrayWireTest, NumberBeyond32BitsIsRefusedNotWrapped) {
    for (uint32_t channel : {1u, 2u, 3u})
        put_be32(channel, 1);
    // The sum is 4294967296 + 87 = 4294967383. Its low 32 bits are 87, the number of
    // JournalFileSize, so cutting it to 32 bits would silently store 1 under a valid setting. The
    // last check below shows that this did not happen.
    put_be64(2, (uint64_t{1} << 32) + SQ_SETTINGS_JOURNAL_FILE_SIZE);
    put_be64(3, 1);
    deliver();
    expect_error(sq_settings_array_read_set_settings(received_, server_), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Received setting number 4294967383 is out of range."});
    EXPECT_FALSE(sq_settings_array_contains(received_, SQ_SETTINGS_JOURNAL_FILE_SIZE));
}

TEST_F(SettingsArrayWireTest, ValueOfTheWrongTypeIsAnErrorNotAnAssertion) {
    struct Case {
        const char *name;
        bool as_old_style;          // number and value on channels 2 and 3
        std::vector<uint8_t> record;  // else this framed record on channel 4
        const char *message;
    };
    // Both routes into the array are covered, and on the record route both directions of mismatch,
    // including a text record for a setting that normally travels on channels 2 and 3.
    const Case cases[] = {
        {"integer for a string setting, old style", true, {}, "Setting S3Bucket must hold a string value."},
        {"integer record for a string setting", false, integer_record(SQ_SETTINGS_S3_BUCKET, 7),
         "Setting S3Bucket must hold a string value."},
        {"string record for an integer setting", false, string_record(SQ_SETTINGS_S3_REQUEST_TIMEOUT, "30"),
         "Setting S3RequestTimeout must hold an integer value."},
        {"string record for an old-style setting", false, string_record(SQ_SETTINGS_JOURNAL_FILE_SIZE, "1M"),
         "Setting JournalFileSize_ must hold an integer value."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already opened a pair, and a transaction that was ended by deliver() cannot
        // carry another body. Reopening also gives each case an empty received_.
        close_pair();
        open_pair();
        if (c.as_old_style) {
            for (uint32_t channel : {1u, 2u, 3u})
                put_be32(channel, 1);
            put_be64(2, SQ_SETTINGS_S3_BUCKET);
            put_be64(3, 7);
        } else {
            // The counts are read before channel 4, so they have to be sent as zeros even when the
            // body consists of one record.
            for (uint32_t channel : {1u, 2u, 3u})
                put_be32(channel, 0);
            put_be32(4, static_cast<uint32_t>(c.record.size()));
            put_bytes(4, c.record);
        }
        deliver();
        expect_error(sq_settings_array_read_set_settings(received_, server_), SQ_ERROR_INVALID_ARGUMENT,
                     {c.message});
        // Nothing of the wrong kind reached the array, so applying it cannot assert.
        sq_settings *settings = sq_settings_create();
        // Applying would fail if the mismatched record had been stored, as the in-memory case with
        // a changed record shows.
        ASSERT_TRUE(ok(sq_settings_array_apply(received_, settings)));
        sq_settings_destroy(settings);
    }
}

TEST_F(SettingsArrayWireTest, IniFilePathCannotBeSetRemotely) {
    // The sender is allowed to store and write this setting; it is the reader that refuses it, so
    // the rule holds whatever the client does.
    ASSERT_TRUE(ok(sq_settings_array_set_text(array_, SQ_SETTINGS_INI_FILE_PATH, "/etc/other.ini")));
    ASSERT_TRUE(ok(sq_settings_array_write_set_settings(array_, client_)));
    deliver();
    expect_error(sq_settings_array_read_set_settings(received_, server_), SQ_ERROR_UNSUPPORTED,
                 {"INIFilePath can only be changed locally."});
}

// ---- Framed records ------------------------------------------------------------------------

TEST_F(SettingsArrayWireTest, FramedSizeAboveTheMaximumIsRefusedBeforeReading) {
    // 4108 is one byte over the limit of 4107. The full 4108 bytes are really sent, so the error
    // cannot be about missing data.
    put_be32(4, 4108);
    put_bytes(4, std::vector<uint8_t>(4108, 0));
    deliver();
    expect_error(sq_settings_array_read_records(received_, server_, 4), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Received setting size 4108 is greater than the maximum serialized size of 4107."});
}

TEST_F(SettingsArrayWireTest, FramedRecordLongerThanWhatArrived) {
    std::vector<uint8_t> record = integer_record(SQ_SETTINGS_S3_REQUEST_TIMEOUT, 9);
    // The prefix promises 40 bytes but the record has 16 and the channel then ends. The size
    // itself is within the limit, so the error comes from the short read.
    put_be32(4, 40);
    put_bytes(4, record);
    deliver();
    expect_error(sq_settings_array_read_records(received_, server_, 4), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Expected to read 40 bytes, got 16."});
}

TEST_F(SettingsArrayWireTest, MalformedRecordKeepsEarlierRecords) {
    std::vector<uint8_t> good = integer_record(SQ_SETTINGS_S3_REQUEST_TIMEOUT, 9);
    std::vector<uint8_t> bad = good;
    // The type word is stored high byte first, so this turns its leading 0x06 into 0xF9.
    bad[0] ^= 0xFF;  // type word of neither type
    put_be32(4, static_cast<uint32_t>(good.size()));
    put_bytes(4, good);
    put_be32(4, static_cast<uint32_t>(bad.size()));
    put_bytes(4, bad);
    deliver();
    errstack_t *error = sq_settings_array_read_records(received_, server_, 4);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
    // The last entry is the context added on the way out; the cause comes before it.
    EXPECT_EQ(tl_test::entries(error).back(), "Error deserializing setting.");
    es_destroy(error);
    // Records are stored one at a time as they are read, so a failure does not roll back those
    // before it. A caller that gets an error must expect a partly filled array.
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_S3_REQUEST_TIMEOUT), 9);
}

TEST_F(SettingsArrayWireTest, LaterRecordReplacesEarlierOneOfTheSameNumber) {
    // The array is keyed by setting number, so two records with one number leave a single entry,
    // and the one read last wins.
    for (int64_t value : {1, 2}) {
        std::vector<uint8_t> record = integer_record(SQ_SETTINGS_S3_REQUEST_TIMEOUT, value);
        put_be32(4, static_cast<uint32_t>(record.size()));
        put_bytes(4, record);
    }
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_records(received_, server_, 4)));
    EXPECT_EQ(sq_settings_array_count(received_), 1u);
    EXPECT_EQ(sq_settings_array_get_integer(received_, SQ_SETTINGS_S3_REQUEST_TIMEOUT), 2);
}

TEST_F(SettingsArrayWireTest, ApplySkipsDeprecatedAndUnknownNumbers) {
    // 300 lies beyond the table, -1 before it, and the last is a deprecated setting. Reading keeps
    // all three, so tolerance for them has to come from the functions that use the array
    // afterwards.
    for (int32_t number : {300, -1, static_cast<int32_t>(SQ_SETTINGS_BITMAP_BITS_PER_CHUNKLET)}) {
        std::vector<uint8_t> record = integer_record(number, 77);
        put_be32(4, static_cast<uint32_t>(record.size()));
        put_bytes(4, record);
    }
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_records(received_, server_, 4)));
    EXPECT_EQ(sq_settings_array_count(received_), 3u);
    sq_settings *settings = sq_settings_create();
    sq_settings *defaults = sq_settings_create();
    ASSERT_TRUE(ok(sq_settings_array_apply(received_, settings)));
    uint32_t first = 0;
    // The three records were skipped, so the object still equals one that was never touched; the
    // value 77 must not show up anywhere.
    EXPECT_TRUE(sq_settings_compare(settings, defaults, SQ_SETTINGS_COMPARE_ALL, &first)) << first;
    // Numbers beyond the table are named by number, never looked up in it.
    expect_error(sq_settings_array_unknown_error(received_, 200), SQ_ERROR_UNKNOWN_SETTINGS,
                 {"The following settings are not recognized by the server: #300."});
    // None of the three counts as a create-time setting, and the numbers outside the table must
    // pass through this call as well without being used as an index.
    sq_settings_array_drop_create_time(received_, nullptr);
    EXPECT_EQ(sq_settings_array_count(received_), 3u);
    sq_settings_destroy(settings);
    sq_settings_destroy(defaults);
}

// ---- The full array on one channel -------------------------------------------------------

TEST_F(SettingsArrayWireTest, FullArrayRoundTrip) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 16 << 20);
    ASSERT_TRUE(ok(sq_settings_set_string(settings, SQ_SETTINGS_S3_OBJECT_PREFIX, "pre/fix")));
    sq_settings_array_fill(array_, settings);
    // Unlike the SetSettings body, this form puts everything on one channel: a count, that many
    // bare 64-bit values, then the framed records.
    ASSERT_TRUE(ok(sq_settings_array_write_channel(array_, client_, 5)));
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_channel(received_, server_, 5)));
    EXPECT_EQ(sq_settings_array_count(received_), SQ_SETTINGS_COUNT);
    // Compares record by record, so kind, number and value must all survive, and a failure names
    // the setting.
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number)
        EXPECT_TRUE(sq_setting_equal(sq_settings_array_lookup(array_, number),
                                     sq_settings_array_lookup(received_, number)))
            << number;
    sq_settings_destroy(settings);
}

TEST_F(SettingsArrayWireTest, EmptyArrayIsASingleZero) {
    ASSERT_TRUE(ok(sq_settings_array_write_channel(array_, client_, 5)));
    deliver();
    // The 4 bytes are the zero count. The reader takes this as a valid empty array and not as an
    // error.
    EXPECT_EQ(transact_get_available(server_, 5), 4u);
    ASSERT_TRUE(ok(sq_settings_array_read_channel(received_, server_, 5)));
    EXPECT_EQ(sq_settings_array_count(received_), 0u);
}

TEST_F(SettingsArrayWireTest, IncompleteArrayIsAnAssertion) {
    sq_settings *settings = sq_settings_create();
    sq_settings_array_fill(array_, settings);
    sq_settings_destroy(settings);
    // The filled array is given up and a new one is built by hand without the last setting. array_
    // is reassigned so that TearDown frees the new one.
    sq_settings_array_destroy(array_);
    array_ = sq_settings_array_create();
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT - 1; ++number) {
        // The setter has to match the kind of the field, because the integer setter asserts on a
        // text field.
        if (sq_settings_is_integer_field(number))
            sq_settings_array_set_integer(array_, number, 0);
        else
            ASSERT_TRUE(ok(sq_settings_array_set_text(array_, number, "")));
    }
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_settings_array_write_channel(array_, client_, 5); })
                  .find("Settings array must contain every setting, or no settings."),
              std::string::npos);
}

TEST_F(SettingsArrayWireTest, PartialCountReadsThoseValuesThenTheRecords) {
    put_be32(5, 100);
    // Bare values carry no numbers; position gives the setting. Value i goes to setting i, so
    // setting 99 receives 99 * 3 = 297 and setting 100 stays absent. With the region record that
    // makes 100 + 1 = 101 entries.
    for (uint64_t i = 0; i < 100; ++i)
        put_be64(5, i * 3);
    std::vector<uint8_t> record = string_record(SQ_SETTINGS_S3_REGION, "r");
    put_be32(5, static_cast<uint32_t>(record.size()));
    put_bytes(5, record);
    deliver();
    ASSERT_TRUE(ok(sq_settings_array_read_channel(received_, server_, 5)));
    EXPECT_EQ(sq_settings_array_count(received_), 101u);
    EXPECT_EQ(sq_setting_integer(sq_settings_array_lookup(received_, 99)), 297);
    EXPECT_FALSE(sq_settings_array_contains(received_, 100));
    EXPECT_STREQ(sq_settings_array_get_string(received_, SQ_SETTINGS_S3_REGION), "r");
}

TEST_F(SettingsArrayWireTest, FullArrayCountAbove176IsRefused) {
    // Only the count is sent, so it must be refused before any value is read.
    put_be32(5, 177);
    deliver();
    expect_error(sq_settings_array_read_channel(received_, server_, 5), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Maximum number of old-style settings is 176 ,got 177."});
}

}  // namespace

}  // namespace sq_settings_array_test
