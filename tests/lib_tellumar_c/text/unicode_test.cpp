/*
 * Checks the conversions between single-byte text and two-byte text in both byte orders, along
 * with the helpers that swap byte order, test the high bytes and exchange line separators with
 * line feeds. Test input goes through one of two adapters, for converters that fill a separate
 * rope or rewrite a rope in place, and the resulting bytes are compared. Literals that contain
 * zero bytes carry the s suffix when they become strings, since a plain C string would end at the
 * first zero.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace unicode_test {

namespace {

using namespace std::string_literals;

std::string bytes(const rope_t *rope) {
    return {rope_get_string(rope), static_cast<size_t>(rope_get_length(rope))};
}

// Runs a rope-filling converter on `input` into a fresh rope and returns the bytes.
std::string convert(void (*converter)(const void *, uwide, rope_t *), const std::string &input) {
    rope_t *out = rope_create(nullptr);
    converter(input.data(), input.size(), out);
    std::string result = bytes(out);
    rope_destroy(out);
    return result;
}

std::string in_place(void (*converter)(rope_t *), const std::string &input) {
    rope_t *rope = rope_create_bytes(input.data(), input.size());
    converter(rope);
    std::string result = bytes(rope);
    rope_destroy(rope);
    return result;
}

TEST(Unicode, Widening) {
    EXPECT_EQ(convert(uc_to_be16, "Ab"), "\0A\0b"s);
    EXPECT_EQ(convert(uc_to_le16, "Ab"), "A\0b\0"s);
    EXPECT_EQ(convert(uc_to_be16, ""), "");
    // Byte E9 just gains a zero high byte: input bytes map straight onto U+0000 to U+00FF and are
    // not read as UTF-8.
    EXPECT_EQ(convert(uc_to_be16, "\xE9"), "\0\xE9"s);
    EXPECT_EQ(in_place(uc_rope_to_be16, "hi"), "\0h\0i"s);
    EXPECT_EQ(in_place(uc_rope_to_le16, "hi"), "h\0i\0"s);
}

TEST(Unicode, Narrowing) {
    EXPECT_EQ(convert(uc_from_be16, "\0A\0b"s), "Ab");
    EXPECT_EQ(convert(uc_from_le16, "A\0b\0"s), "Ab");
    EXPECT_EQ(in_place(uc_rope_from_be16, "\0h\0i"s), "hi");
    EXPECT_EQ(in_place(uc_rope_from_le16, "h\0i\0"s), "hi");
    // A character above U+00FF never turns into its low byte (U+012F would be "/").
    EXPECT_EQ(convert(uc_from_be16, "\x01/\0a"s), "?a");
    // The pair 2F 01 is U+012F in this byte order and becomes a question mark, while the pair of
    // zeros is a real U+0000 and stays a zero byte.
    EXPECT_EQ(convert(uc_from_le16, "/\x01\0\0"s), "?\0"s);
}

TEST(Unicode, RoundTrip) {
    std::string all;
    for (int c = 0; c < 256; c++)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(in_place(uc_rope_from_be16, in_place(uc_rope_to_be16, all)), all);
    EXPECT_EQ(in_place(uc_rope_from_le16, in_place(uc_rope_to_le16, all)), all);
    std::string be = in_place(uc_rope_to_be16, all);
    // The string holds all values up to U+00FF, so the check looks for a zero high byte and does
    // not stop at 127.
    EXPECT_TRUE(uc_is_ascii_be16(be.data(), be.size()));
    uc_be16_to_le16(be.data(), be.size());
    EXPECT_EQ(be, in_place(uc_rope_to_le16, all));
    uc_le16_to_be16(be.data(), be.size());
    EXPECT_EQ(be, in_place(uc_rope_to_be16, all));
}

TEST(Unicode, IsAsciiBe16) {
    EXPECT_TRUE(uc_is_ascii_be16("", 0));
    EXPECT_TRUE(uc_is_ascii_be16("\0a\0\xFF", 4));
    // The literal is split because "\x01b" would be read as one longer hex escape.
    EXPECT_FALSE(uc_is_ascii_be16("\0a\x01" "b", 4));
    // An odd length gives false here, whereas the converters assert on it.
    EXPECT_FALSE(uc_is_ascii_be16("\0a\0", 3));
}

TEST(Unicode, LineSeparators) {
    std::string text = "\0a\x20\x28\0b\x20\x28"s;
    const std::string original = text;
    uc_tlf(text.data(), text.size());
    EXPECT_EQ(text, "\0a\0\n\0b\0\n"s);
    uc_tls(text.data(), text.size());
    EXPECT_EQ(text, original);
    // Only aligned pairs count.
    std::string misaligned = "\x20\x20\x28\0"s;
    // Bytes 1 and 2 read 20 28, but they straddle the pairs 20 20 and 28 00.
    uc_tlf(misaligned.data(), misaligned.size());
    EXPECT_EQ(misaligned, "\x20\x20\x28\0"s);
}

TEST(Unicode, Assertions) {
    rope_t *out = rope_create("x");
    EXPECT_ASSERTION(uc_to_be16("a", 1, out), "Arg.");
    EXPECT_ASSERTION(uc_from_le16("\0a", 2, out), "Arg.");
    EXPECT_EQ(bytes(out), "x");
    // A rope that already holds text is refused first, so it must be empty for the odd length to
    // be what fails.
    rope_clear(out);
    EXPECT_ASSERTION(uc_from_be16("\0a\0", 3, out), "Arg block has odd length.");
    EXPECT_ASSERTION(uc_from_le16("\0a\0", 3, out), "Arg block has odd length.");
    rope_destroy(out);
    char odd[3] = {0, 'a', 0};
    EXPECT_ASSERTION(uc_be16_to_le16(odd, 3), "Arg block has odd length.");
    EXPECT_ASSERTION(uc_le16_to_be16(odd, 3), "Arg block has odd length.");
    EXPECT_ASSERTION(uc_tlf(odd, 3), "uc_tlf: Arg.");
    EXPECT_ASSERTION(uc_tls(odd, 3), "uc_tls: Arg.");
    EXPECT_ASSERTION(uc_tls(odd, 3), "unicode");
}

}  // namespace

}  // namespace unicode_test
