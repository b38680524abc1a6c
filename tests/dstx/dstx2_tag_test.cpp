/*
 * Checks how the dstx2 interface creates tags and turns them into hexadecimal text and back, down
 * to the exact error texts of refused calls. The fixture initializes the library before a test and
 * finalizes it afterwards. A refused call leaves its message in message_; take() copies it, gives
 * the memory back through dstx2_free_error_string() and nulls the pointer for the next call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dstx2.h"

namespace dstx2_tag_test {

namespace {

std::string take(char *&message) {
    // The placeholder turns a missing message into a readable mismatch, since a std::string must
    // not be built from a null pointer.
    std::string text = message != nullptr ? message : "<null>";
    if (message != nullptr) dstx2_free_error_string(message);
    message = nullptr;
    return text;
}

class Dstx2Tag : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u); }
    void TearDown() override { EXPECT_EQ(dstx2_finalize(nullptr), 0u); }
    char *message_ = nullptr;
};

TEST_F(Dstx2Tag, CreateLimits) {
    dstx_tag *tag = nullptr;
    ASSERT_EQ(dstx2_tag_create(&tag, 255, nullptr), 0u);
    EXPECT_EQ(DSTX2_TAG_LENGTH(tag), 255);
    EXPECT_EQ(dstx2_tag_destroy(tag, nullptr), 0u);
    EXPECT_EQ(dstx2_tag_create(&tag, 256, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested.");
    EXPECT_EQ(dstx2_tag_create(nullptr, 1, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_tag_create() failed: Parameter \"p_tag\" is NULL.");
}

TEST_F(Dstx2Tag, HexadecimalText) {
    // A tag is a length byte followed by that many bytes: here 2, then 0x0A and 0xFF, which print
    // as "0AFF".
    const uint8_t two[3] = {2, 0x0A, 0xFF};
    const auto *tag = reinterpret_cast<const dstx_tag *>(two);
    char out[6];
    // The filler shows how far the call writes: four digits leave out[4] as '#'.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(dstx2_tag_to_ascii(tag, out, 4, nullptr), 0u);
    EXPECT_EQ(std::string(out, 5), "0AFF#");  // no terminator
    EXPECT_EQ(dstx2_tag_to_ascii(tag, out, 3, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_tag_to_ascii() failed: ASCII output buffer too short, require at least 4 bytes.");

    // The length byte is set beforehand because the conversion takes the required text length from
    // it: 2 bytes need 4 digits.
    uint8_t into[3] = {2, 0x11, 0x22};
    auto *target = reinterpret_cast<dstx_tag *>(into);
    EXPECT_EQ(dstx2_ascii_to_tag("0aff", 4, target, nullptr), 0u);
    EXPECT_EQ(into[1], 0x0A);
    EXPECT_EQ(into[2], 0xFF);

    struct refusal {
        const char *text;
        uint32_t length;
        const char *message;
    };
    const refusal cases[] = {
        {"0agf", 4, "dstx2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
        {"0aff0", 5, "dstx2_ascii_to_tag() failed: Input length too long, require 4 bytes."},
        {"0af", 3, "dstx2_ascii_to_tag() failed: Input length too short, require 4 bytes."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dstx2_ascii_to_tag(c.text, c.length, target, &message_), 142949813u);
        EXPECT_EQ(take(message_), c.message);
        EXPECT_EQ(into[1], 0x0A);  // unchanged
        EXPECT_EQ(into[2], 0xFF);
    }
}

}  // namespace

}  // namespace dstx2_tag_test
