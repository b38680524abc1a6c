/*
 * Checks a single setting record: its initial state, its byte form, reading it back, equality,
 * copying and the assertions on misuse. A record carries a number and either an integer or a text,
 * and the byte form puts a type magic first, then the number, then the value. The fixture supplies
 * one initialised record per test, and its helper serialises records while watching for writes
 * past the end. Malformed input is expected to throw an error stack, whereas misuse by the caller
 * asserts.
 */
#include "settings/sq_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_setting_test {

using Bytes = std::vector<uint8_t>;

namespace {

class SettingTest : public ::testing::Test {
protected:
    // Each test starts with an initialised record that TearDown finishes, so a test that finishes
    // it early has to build it again.
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        sq_setting_init(&record_);
    }
    void TearDown() override { sq_setting_fini(&record_); }

    // Allocates four bytes more than the reported size and fills them with 0xEE. The cursor must
    // stop exactly at the reported size and the four bytes must survive, which catches a size
    // function that disagrees with the writer. The guard is cut off before returning.
    Bytes serialise(const sq_setting *record) {
        Bytes out(sq_setting_serialised_size(record) + 4, 0xEE);  // guard bytes after it
        uint8_t *cursor = out.data();
        sq_setting_serialise(record, &cursor);
        EXPECT_EQ(cursor - out.data(), static_cast<ptrdiff_t>(out.size() - 4));
        EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE));
        out.resize(out.size() - 4);
        return out;
    }

    sq_setting record_;
};

// Most significant byte first, the order of the serialised form: 0x06201E89 becomes 06 20 1E 89.
Bytes be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

// The left operand is taken by value, so joining leaves both inputs unchanged and a buffer can be
// joined to itself.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(SettingTest, NewRecordHoldsNoSetting) {
    EXPECT_EQ(sq_setting_number(&record_), SQ_SETTING_NO_NUMBER);
    EXPECT_TRUE(sq_setting_is_integer(&record_));
    EXPECT_EQ(sq_setting_integer(&record_), 0);
    EXPECT_STREQ(sq_setting_text(&record_), "");
}

TEST_F(SettingTest, IntegerRecordSerialisesToItsFixedBytes) {
    sq_setting_set_number(&record_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH);
    sq_setting_set_integer(&record_, 32768);
    // Four bytes of magic, four of number and eight of value make 16, whatever the integer is.
    EXPECT_EQ(sq_setting_serialised_size(&record_), 16u);
    Bytes bytes = serialise(&record_);
    // The number is 4 and 32768 is 0x8000, so only the last two value bytes are 80 00.
    EXPECT_EQ(bytes, (Bytes{0x06, 0x20, 0x1E, 0x89, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0x80, 0x00}));

    // Negative values and numbers keep their two's-complement bits.
    sq_setting_set_integer(&record_, -2);
    sq_setting_set_number(&record_, -1);
    EXPECT_EQ(serialise(&record_), be32(0x06201E89) + be32(0xFFFFFFFF) + Bytes(7, 0xFF) + Bytes{0xFE});

    sq_setting back;
    sq_setting_init(&back);
    Bytes in = serialise(&record_);
    const uint8_t *cursor = in.data();
    sq_setting_deserialise(&back, &cursor, in.size());
    // Reading moves the cursor past the record, here by its 16 bytes, so that a caller can go on
    // with whatever follows.
    EXPECT_EQ(cursor, in.data() + 16);
    EXPECT_TRUE(sq_setting_equal(&back, &record_));
    EXPECT_EQ(sq_setting_integer(&back), -2);
    sq_setting_fini(&back);
}

TEST_F(SettingTest, StringRecordsRoundTrip) {
    // The record from SetUp is finished before it is built anew from the table row, which leaves
    // TearDown one live record to finish.
    sq_setting_fini(&record_);
    sq_setting_from_table(&record_, sq_settings_field_row(SQ_SETTINGS_INI_FILE_PATH));
    EXPECT_TRUE(sq_setting_is_string(&record_));
    Bytes empty = serialise(&record_);
    // A string record has a 12 byte head of magic, number and text length. With an empty text the
    // length is zero and nothing follows.
    EXPECT_EQ(empty, be32(0x07410E5C) + be32(186) + be32(0));

    // Texts of 0, 1 and 4,095 bytes, one holding a NUL, read back equal; two records
    // written back to back are read one after the other.
    for (std::string text : {std::string(), std::string("x"), std::string("a\0b", 3), std::string(4095, 'q')}) {
        sq_setting_set_bytes(&record_, text.data(), text.size());
        Bytes bytes = serialise(&record_);
        ASSERT_EQ(bytes.size(), 12 + text.size());
        Bytes twice = bytes + bytes;
        const uint8_t *cursor = twice.data();
        for (int i = 0; i < 2; ++i) {
            sq_setting back;
            sq_setting_init(&back);
            // The size passed is what remains after the cursor. The first read sees both records
            // and must stop at the end of its own, and the second sees only the last one.
            sq_setting_deserialise(&back, &cursor, twice.data() + twice.size() - cursor);
            EXPECT_TRUE(sq_setting_equal(&back, &record_));
            // The string is built with the stored length, because reading up to the first NUL
            // would cut "a\0b" down to "a".
            EXPECT_EQ(std::string(sq_setting_text(&back), sq_setting_text_length(&back)), text);
            sq_setting_fini(&back);
        }
        EXPECT_EQ(cursor, twice.data() + twice.size());
    }
    // The record still holds the 4,095 byte text from the last pass, the longest one allowed, so
    // its size of 12 + 4095 = 4107 is the maximum.
    EXPECT_EQ(sq_setting_serialised_size(&record_), SQ_SETTING_SERIALISED_MAX);
}

TEST_F(SettingTest, DeserialiseRefusesShortAndBadInput) {
    const Bytes integer = be32(0x06201E89) + be32(4) + Bytes(8, 0);
    const Bytes string_head = be32(0x07410E5C) + be32(176);
    struct Case {
        Bytes bytes;
        std::vector<std::string> entries;
    };
    // Each input breaks at a different step, and the wanted and available counts refer to the
    // field being read. An integer record cut to 15 bytes has used 8 for magic and number, leaving
    // 7 of the 8 value bytes. The 4096 case supplies all its text, so only the length limit can
    // refuse it. The 0xFFFFFFFF case supplies none, which shows that the limit is checked before
    // the bytes available.
    const std::vector<Case> cases = {
        {{}, {"Want 4 bytes, only have 0.", "Not enough data to contain the setting's magic."}},
        {{0x06, 0x20, 0x1E}, {"Want 4 bytes, only have 3.", "Not enough data to contain the setting's magic."}},
        {be32(0x12345678) + Bytes(12, 0), {"Invalid setting magic 0x12345678."}},
        {be32(0x07410E5D) + Bytes(12, 0), {"Invalid setting magic 0x7410e5d."}},
        {Bytes(integer.begin(), integer.begin() + 7),
         {"Want 4 bytes, only have 3.", "Not enough data to contain the setting's field."}},
        {Bytes(integer.begin(), integer.begin() + 15),
         {"Want 8 bytes, only have 7.", "Not enough data to contain the setting's integer value."}},
        {string_head + Bytes{0, 0, 0},
         {"Want 4 bytes, only have 3.", "Not enough data to contain the setting's string length."}},
        {string_head + be32(10) + Bytes(5, 'a'),
         {"Want 10 bytes, only have 5.", "Not enough data to contain the setting's string value."}},
        {string_head + be32(4096) + Bytes(4096, 'a'),
         {"Setting string length of 4096 is greater than the maximum supported length."}},
        {string_head + be32(0xFFFFFFFF),
         {"Setting string length of 4294967295 is greater than the maximum supported length."}},
    };
    // Recognisable contents that every failed read below must leave in place. The record is shared
    // by all cases, so a partial update would show up at once.
    sq_setting_set_bytes(&record_, "keep", 4);
    sq_setting_set_number(&record_, 177);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries.front());
        const uint8_t *cursor = c.bytes.data();
        try {
            sq_setting_deserialise(&record_, &cursor, c.bytes.size());
            ADD_FAILURE() << "no error";
        } catch (tl::ErrorStack &error) {
            // release hands the stack over to the test, which destroys it after comparing code and
            // entries.
            errstack_t *stack = error.release();
            std::vector<std::string> expected = c.entries;
            // The outer message is added last, so entries run from the innermost cause outwards.
            expected.push_back("Error deserializing setting.");
            EXPECT_EQ(es_get_code(stack), SQ_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(tl_test::entries(stack), expected);
            es_destroy(stack);
        }
        // A failed read must not consume input, even when the magic and number were read
        // successfully before the error.
        EXPECT_EQ(cursor, c.bytes.data());
        EXPECT_EQ(sq_setting_number(&record_), 177);
        EXPECT_STREQ(sq_setting_text(&record_), "keep");
    }
}

TEST_F(SettingTest, EqualityNeedsTypeNumberAndValue) {
    sq_setting a, b;
    sq_setting_init(&a);
    sq_setting_init(&b);
    sq_setting_set_number(&a, 2);
    sq_setting_set_number(&b, 3);
    sq_setting_set_integer(&a, 8192);
    sq_setting_set_integer(&b, 8192);
    EXPECT_FALSE(sq_setting_equal(&a, &b));  // equal values, different numbers
    sq_setting_set_number(&b, 2);
    EXPECT_TRUE(sq_setting_equal(&a, &b));
    sq_setting_set_integer(&b, 8193);
    EXPECT_FALSE(sq_setting_equal(&a, &b));

    // Zero and the empty text are the two empty values, so only the type can tell these records
    // apart.
    sq_setting_set_integer(&a, 0);
    sq_setting_set_string(&b, "");
    EXPECT_FALSE(sq_setting_equal(&a, &b));  // an integer and a string record never are
    sq_setting_set_string(&a, "ab");
    sq_setting_set_bytes(&b, "ab\0", 3);
    EXPECT_FALSE(sq_setting_equal(&a, &b));  // same C text, different lengths
    sq_setting_set_string(&b, "ab");
    EXPECT_TRUE(sq_setting_equal(&a, &b));

    sq_setting copy;
    // The copy is made while the source holds "ab". Changing the source afterwards would show in
    // the copy if the two shared their text.
    sq_setting_init_copy(&copy, &a);
    sq_setting_set_string(&a, "changed");  // the copy owns its own text
    EXPECT_STREQ(sq_setting_text(&copy), "ab");
    // Assigning a record to itself must not release the text before it is copied.
    sq_setting_assign(&copy, &copy);
    EXPECT_STREQ(sq_setting_text(&copy), "ab");

    // Both records get the same unknown type, so a type mismatch cannot settle the comparison and
    // it has to reach the value step. The message prints 0x12345678 in decimal.
    a.type = 0x12345678;
    b.type = 0x12345678;
    EXPECT_ASSERTION(sq_setting_equal(&a, &b), "Unhandled setting type 305419896.");
    a.type = SQ_SETTING_TYPE_STRING;
    sq_setting_fini(&a);
    sq_setting_fini(&b);
    sq_setting_fini(&copy);
}

TEST_F(SettingTest, MisuseAsserts) {
    // One byte over the limit of 4095. The size is refused before anything is stored, so the
    // record stays an integer.
    EXPECT_ASSERTION(sq_setting_set_bytes(&record_, std::string(4096, 'a').data(), 4096),
                     "String setting value is too large.");
    EXPECT_TRUE(sq_setting_is_integer(&record_));  // unchanged

    sq_setting_set_bytes(&record_, "abc", 3);
    // The length is set directly because the setter would refuse it. The size becomes 12 + 4096 =
    // 4108, and the true length is put back afterwards.
    record_.text_length = 4096;  // a record no path can make
    EXPECT_ASSERTION(sq_setting_serialised_size(&record_), "Serialized setting size (4108) must be less than 4107.");
    record_.text_length = 3;

    EXPECT_ASSERTION(sq_setting_check(nullptr), "Setting is NULL.");
    // Flipping one bit breaks the first guard value and flipping it again restores it. It must be
    // whole before the second is damaged, or the first check would fire again, and both must be
    // whole for TearDown.
    record_.magic1 ^= 1;
    EXPECT_ASSERTION(sq_setting_number(&record_), "Setting mag1.");
    record_.magic1 ^= 1;
    record_.magic2 ^= 1;
    EXPECT_ASSERTION(sq_setting_number(&record_), "Setting mag2.");
    record_.magic2 ^= 1;

    // A record from sq_setting_create is released with sq_setting_destroy, whereas init is paired
    // with fini for records the caller stores itself.
    sq_setting *heap = sq_setting_create();
    sq_setting_set_string(heap, "on the heap");
    sq_setting_destroy(heap);
}

}  // namespace sq_setting_test
