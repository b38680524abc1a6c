/*
 * Checks BLOB tags, byte strings of at most 32 bytes kept with a length between two magic words,
 * from creation to release. Tags from create or copy live on until destroy, while init and
 * deserialise fill a tag in the caller's own storage. Misuse such as a width of 33 has to raise an
 * assertion, but bad serialised data comes back as an error stack, so the fixture initialises that
 * module first. The last test runs tag bytes through two cipher contexts and back.
 */
#include "engine/sq_blob_tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "crypto/encrypt.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_blob_tag_test {

namespace {

// The error stack is shared by the whole process, so initialisation is skipped if an earlier test
// has done it.
class BlobTagTest : public testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

// The buffer must hold 64 digits and the terminator for a full tag. Returning std::string copies
// the text before the local array goes away.
std::string hex_of(const sq_blob_tag_t *tag) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_to_hex(tag, text);
    return text;
}

}  // namespace

TEST_F(BlobTagTest, EmptyTagIsValid) {
    sq_blob_tag_t *a = sq_blob_tag_create(nullptr, 0);
    sq_blob_tag_t *b = sq_blob_tag_create(nullptr, 0);
    EXPECT_EQ(hex_of(a), "");
    EXPECT_TRUE(sq_blob_tag_equal(a, b));
    // The serialised form is one length byte followed by the tag bytes, so an empty tag takes 1
    // byte, a 0. The 0xEE below shows that it was really written.
    EXPECT_EQ(sq_blob_tag_serialised_length(a), 1u);
    uint8_t byte = 0xEE;
    uwide written = 0;
    sq_blob_tag_serialise(a, &byte, 1, &written);
    EXPECT_EQ(byte, 0x00);
    EXPECT_EQ(written, 1u);
    sq_blob_tag_destroy(a);
    sq_blob_tag_destroy(b);
}

TEST_F(BlobTagTest, WidthLimit) {
    std::array<uint8_t, 33> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes.data(), 32);
    EXPECT_EQ(sq_blob_tag_get_length(tag), 32u);
    EXPECT_EQ(hex_of(tag).size(), 64u);
    EXPECT_ASSERTION(sq_blob_tag_create(bytes.data(), 33), "BLOB tag larger than maximum BLOB tag width.");
    sq_blob_tag_t local;
    EXPECT_ASSERTION(sq_blob_tag_init(&local, bytes.data(), 33), "BLOB tag larger than maximum BLOB tag width.");
    EXPECT_ASSERTION(sq_blob_tag_set(tag, bytes.data(), 33), "BLOB tag width larger than the maximum tag width.");
    EXPECT_EQ(sq_blob_tag_get_length(tag), 32u);
    sq_blob_tag_destroy(tag);
}

TEST_F(BlobTagTest, SetShorterClearsTheOldBytes) {
    const uint8_t four[] = {1, 2, 3, 4};
    const uint8_t two[] = {9, 8};
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, four, 4);
    sq_blob_tag_set(&tag, two, 2);
    EXPECT_EQ(sq_blob_tag_get_length(&tag), 2u);
    // The pointer leads into the tag itself and is read again after later sets, so the storage
    // must stay in place. Reading 4 bytes of a 2-byte tag is deliberate: those past the length
    // must be 0.
    const uint8_t *data = sq_blob_tag_get_data(&tag);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{9, 8, 0, 0}));
    // From its own bytes, and to zeros.
    sq_blob_tag_set(&tag, four, 4);
    // Source and destination overlap: bytes 2 and 3 of {1, 2, 3, 4} become the new tag. They have
    // to be moved before the tail is cleared, or they would be lost.
    sq_blob_tag_set(&tag, sq_blob_tag_get_data(&tag) + 2, 2);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{3, 4, 0, 0}));
    // A null source with a length above 0 stands for that many zero bytes, here three.
    sq_blob_tag_set(&tag, nullptr, 3);
    EXPECT_EQ(hex_of(&tag), "000000");
    sq_blob_tag_finalise(&tag);
    EXPECT_EQ(tag.magic1, SQ_BLOB_TAG_DEAD1);
    EXPECT_EQ(tag.magic2, SQ_BLOB_TAG_DEAD2);
}

TEST_F(BlobTagTest, EqualityAndOrder) {
    const uint8_t ab[] = {0xAB, 0xCD, 0xEF};
    sq_blob_tag_t *shorter = sq_blob_tag_create(ab, 2);
    sq_blob_tag_t *longer = sq_blob_tag_create(ab, 3);
    sq_blob_tag_t *copy = sq_blob_tag_copy(longer);
    EXPECT_FALSE(sq_blob_tag_equal(shorter, longer));
    EXPECT_TRUE(sq_blob_tag_equal(copy, longer));
    EXPECT_NE(copy, longer);

    // Bytes compare as unsigned and the first difference decides. 0x7F sorts before 0x80, which a
    // signed char would put first as -128, and {1, 2, 0xFF} sorts before {1, 3, 0} because 2 is
    // less than 3.
    const struct {
        std::vector<uint8_t> a, b;
        int expected;
    } cases[] = {{{0x7F}, {0x80}, -1}, {{0x80}, {0x7F}, 1}, {{1, 2, 3}, {1, 2, 3}, 0},
                 {{1, 2, 0xFF}, {1, 3, 0}, -1}, {{}, {}, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(sq_blob_tag_compare_bytes(c.a.data(), c.b.data(), c.a.size()), c.expected);
        EXPECT_EQ(sq_blob_tag_bytes_equal(c.a.data(), c.b.data(), c.a.size()), c.expected == 0);
    }
    sq_blob_tag_destroy(shorter);
    sq_blob_tag_destroy(longer);
    sq_blob_tag_destroy(copy);
}

TEST_F(BlobTagTest, HexText) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(bytes, 2, text);
    EXPECT_STREQ(text, "0AFF");
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes, 2);
    EXPECT_EQ(hex_of(tag), "0AFF");
    sq_blob_tag_destroy(tag);
    // The array has 2 elements, so the width must be refused before anything is read past them.
    EXPECT_ASSERTION(sq_blob_tag_bytes_to_hex(bytes, 33, text), "BLOB tag larger than maximum BLOB tag width.");
}

TEST_F(BlobTagTest, SerialiseRoundTrip) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes, 5);
    uint8_t buffer[6];
    uwide written = 0;
    sq_blob_tag_serialise(tag, buffer, sizeof buffer, &written);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(buffer[0], 5);
    sq_blob_tag_t back;
    uwide consumed = 0;
    ASSERT_TRUE(tl_test::ok(sq_blob_tag_deserialise(&back, buffer, sizeof buffer, &consumed)));
    EXPECT_EQ(consumed, 6u);
    EXPECT_TRUE(sq_blob_tag_equal(tag, &back));
    // The size passed must be exactly 1 + 5 = 6: a larger one is refused just like a smaller one.
    EXPECT_ASSERTION(sq_blob_tag_serialise(tag, buffer, 7, &written), "Unexpected serialised length.");
    EXPECT_ASSERTION(sq_blob_tag_serialise(tag, buffer, 5, &written), "Unexpected serialised length.");
    sq_blob_tag_destroy(tag);
}

TEST_F(BlobTagTest, DeserialiseRefusesBadInput) {
    // The zeroed tag and the 99 are markers: a refused input must change neither.
    sq_blob_tag_t tag{};
    uwide consumed = 99;
    const uint8_t five[] = {0x05};
    tl_test::expect_error(sq_blob_tag_deserialise(&tag, five, 1, &consumed), -1,
                          {"Internal reference #0BF1BD20", "Buffer length is too small."});
    tl_test::expect_error(sq_blob_tag_deserialise(&tag, five, 0, &consumed), -1,
                          {"Internal reference #0BF1BD20", "Buffer length is too small."});
    std::vector<uint8_t> wide(40, 0);
    // The 40-byte buffer has room for a tag of 33 bytes, so it is the limit of 32 that refuses it.
    wide[0] = 33;
    tl_test::expect_error(sq_blob_tag_deserialise(&tag, wide.data(), wide.size(), &consumed), -1,
                          {"BLOB tag length 33 is larger than the maximum 32."});
    EXPECT_EQ(consumed, 99u);
    EXPECT_EQ(tag.magic1, 0u);  // untouched

    // Trailing bytes are left for the caller.
    const uint8_t two[] = {0x02, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(tl_test::ok(sq_blob_tag_deserialise(&tag, two, sizeof two, &consumed)));
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(hex_of(&tag), "AABB");
}

TEST_F(BlobTagTest, WidthCheck) {
    std::vector<uint8_t> bytes(16, 0x11);
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes.data(), 16);
    // The width is given in bytes, but the message below counts hex characters: 20 bytes become 40
    // and 16 become 32.
    EXPECT_TRUE(tl_test::ok(sq_blob_tag_check_tag_width(tag, 16)));
    // The error stack keeps an entry on one line: its line break becomes a blank.
    tl_test::expect_error(sq_blob_tag_check_tag_width(tag, 20), 10000,
                          {"The tag argument is not the correct length. Expecting 40 characters, got 32.",
                           "The tag argument contained an error."});
    sq_blob_tag_destroy(tag);
}

TEST_F(BlobTagTest, Check) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 1);
    EXPECT_ASSERTION(sq_blob_tag_check(nullptr), "Tag is NULL.");
    tag.magic1 = 0;
    EXPECT_ASSERTION(sq_blob_tag_check(&tag), "Incorrect starting magic number.");
    // The start word is repaired before the end word is broken, since the start is checked first
    // and would hide the second message.
    tag.magic1 = SQ_BLOB_TAG_MAGIC1;
    tag.magic2 = 0;
    EXPECT_ASSERTION(sq_blob_tag_check(&tag), "Incorrect end magic number.");
    tag.magic2 = SQ_BLOB_TAG_MAGIC2;
    sq_blob_tag_finalise(&tag);
    EXPECT_ASSERTION(sq_blob_tag_get_length(&tag), "Incorrect starting magic number.");
}

TEST_F(BlobTagTest, TranslateThroughTwoKeys) {
    const std::array<uint8_t, 16> key_a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<uint8_t, 16> key_b{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    std::array<uint8_t, 32> tag{};
    for (size_t i = 0; i < tag.size(); ++i)
        tag[i] = static_cast<uint8_t>(i * 7 + 3);

    // Enciphering through A and then B equals the two one-shot passes.
    encrypt_context *a = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, key_a.data(), key_a.size());
    encrypt_context *b = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, key_b.data(), key_b.size());
    std::array<uint8_t, 32> out{};
    uwide written = 0;
    EXPECT_EQ(sq_blob_tag_translate(tag.data(), tag.size(), a, b, out.data(), out.size(), &written), 32u);
    EXPECT_EQ(written, 32u);
    // Neither route is given an IV, so the results can only agree if both begin the CBC chain in
    // the same way.
    std::array<uint8_t, 32> expected = tag;
    ASSERT_TRUE(encrypt_process_in_place(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, key_a.data(), key_a.size(),
                                         expected.data(), expected.size()));
    ASSERT_TRUE(encrypt_process_in_place(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, key_b.data(), key_b.size(),
                                         expected.data(), expected.size()));
    EXPECT_EQ(out, expected);

    // Deciphering through B and then A gives the tag back.
    encrypt_context *undo_b = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_DECRYPT, key_b.data(), key_b.size());
    encrypt_context *undo_a = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_DECRYPT, key_a.data(), key_a.size());
    std::array<uint8_t, 32> back{};
    // B is undone first because it was applied last. One 16-byte block is enough, as CBC
    // decryption of the first block does not depend on later ones.
    EXPECT_EQ(sq_blob_tag_translate(out.data(), 16, undo_b, undo_a, back.data(), back.size(), &written), 16u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 16, tag.begin()));

    // Contexts of different directions are a broken invariant.
    EXPECT_ASSERTION(sq_blob_tag_translate(tag.data(), 16, a, undo_a, out.data(), out.size(), &written),
                     "Encrypt objects are in different crypt action.");
    encrypt_destroy(a);
    encrypt_destroy(b);
    encrypt_destroy(undo_a);
    encrypt_destroy(undo_b);
}

}  // namespace sq_blob_tag_test
