// Tar and cpio filters judged header by header on headers built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filters/sq_filter.h"
#include "filters/sq_filter_cpio.h"
#include "filters/sq_filter_tar.h"

namespace sq_filter_tar_cpio_test {

namespace {

// A ustar header for a member of `size` bytes with type flag `type`; the checksum
// written as six digits, NUL, blank (GNU style) or as seven digits and a blank.
std::vector<uint8_t> tar_header(uint64_t size, char type = '0', bool seven_digit_checksum = false) {
    // The record starts as zeros, so the fields not written below stay 0, and so do the bytes that
    // end the mode and size texts. No member data is added; a caller that wants some resizes the
    // vector.
    std::vector<uint8_t> h(512, 0);
    memcpy(h.data(), "member", 6);
    memcpy(h.data() + 100, "0000644", 7);
    char size_text[16];
    // Eleven octal digits hold sizes up to 8 GiB - 1, for example 1000 as 00000001750. A larger
    // size would print twelve digits and the copy below would drop the last one.
    snprintf(size_text, sizeof size_text, "%011llo", static_cast<unsigned long long>(size));
    memcpy(h.data() + 124, size_text, 11);
    h[156] = static_cast<uint8_t>(type);
    // The literal is in two parts because an octal escape takes up to three digits: joined, \000
    // would be read as a single NUL and the two version digits would be lost.
    memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The sum counts the checksum field, bytes 148..155, as eight blanks, so they are filled in
    // before the loop and overwritten after it. A byte changed elsewhere in the finished header no
    // longer agrees with the stored sum.
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    char check[16];
    // Both forms fill exactly eight bytes. %c writes the NUL as a counted character, so the blank
    // after it still lands in check[7].
    if (seven_digit_checksum)
        snprintf(check, sizeof check, "%07o ", sum);
    else
        snprintf(check, sizeof check, "%06o%c ", sum, '\0');
    memcpy(h.data() + 148, check, 8);
    return h;
}

sq_filter_header_result judge_tar(const std::vector<uint8_t> &bytes, int64_t position = 0) {
    sq_filter_header_result result;
    // The verdict is read from result.code. The return value is 0 for refused headers as well, so
    // the check below holds for every input the tests pass here.
    sq_filter_result_reset(&result);
    EXPECT_EQ(sq_filter_tar_process_header(nullptr, nullptr, &result, nullptr, position, bytes.data(), bytes.size()),
              0u);
    return result;
}

std::string hex8(uint32_t value) {
    // Leading zeros give each value the same width, which keeps every field at a fixed offset. The
    // tests below rely on that when they patch single characters.
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A newc header: 13 eight-digit fields after the magic, then the name and its NUL.
std::vector<uint8_t> cpio_header(const std::string &name, uint32_t file_size, uint32_t name_size_override = 0) {
    // An override of 0 means the real size, the name plus its NUL. A stored name size of 0 can
    // therefore not be asked for here and has to be patched into the text.
    const uint32_t name_size = name_size_override != 0 ? name_size_override : static_cast<uint32_t>(name.size() + 1);
    std::string text = "070701";
    // Field n, counted from 0, starts at 6 + 8 * n: the file size at 54, the name size at 94, the
    // check field at 102. The name follows at 110.
    const uint32_t fields[13] = {1, 0100644, 0, 0, 1, 0, file_size, 0, 0, 0, 0, name_size, 0};
    for (uint32_t field : fields)
        text += hex8(field);
    std::vector<uint8_t> h(text.begin(), text.end());
    h.insert(h.end(), name.begin(), name.end());
    // The header ends here without alignment bytes. For "abc" the filter gets 114 bytes, yet it
    // has to report a header length of 116, rounded up to a multiple of four.
    h.push_back(0);
    return h;
}

sq_filter_header_result judge_cpio(const std::vector<uint8_t> &bytes, int64_t position = 0) {
    sq_filter_header_result result;
    sq_filter_result_reset(&result);
    EXPECT_EQ(
        sq_filter_cpio_newc_process_header(nullptr, nullptr, &result, nullptr, position, bytes.data(), bytes.size()),
        0u);
    return result;
}

}  // namespace

TEST(TarFilter, MemberHeadersGiveBoundaryPaddingAndNextHeader) {
    // The boundary is the end of the member's data, and next is the boundary plus the padding, a
    // multiple of 512 counted from the header. A size is honoured for type 5 too: 512 + 1 = 513,
    // and 511 more bytes reach 1024.
    struct Case {
        uint64_t size;
        char type;
        uint32_t header_length;
        int64_t boundary;
        uint32_t padding;
        int64_t next;
    };
    const Case cases[] = {
        {1000, '0', 512, 1512, 24, 1536},  // padding 1512..1535
        {512, '0', 512, 1024, 0, 1024},    // exactly one record: no padding marker
        {0, '0', 512, 512, 0, 512},
        {30, 'x', 542, 542, 482, 1024},    // extended header: its data is metadata too
        {30, 'g', 542, 542, 482, 1024},
        {1, '5', 512, 513, 511, 1024},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = tar_header(c.size, c.type);
        bytes.resize(512 + c.size);
        const sq_filter_header_result r = judge_tar(bytes);
        EXPECT_EQ(r.code, SQ_FILTER_HEADER_METADATA) << c.size << c.type;
        EXPECT_EQ(r.header_length, c.header_length) << c.size << c.type;
        EXPECT_EQ(r.boundary_flag, 1) << c.size;
        EXPECT_EQ(r.boundary_offset, c.boundary) << c.size;
        EXPECT_EQ(r.next_header_offset, c.next) << c.size;
        // No padding has to show as no marker at all, not as a padding marker of length 0.
        if (c.padding == 0) {
            EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE) << c.size;
        } else {
            EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING) << c.size;
            EXPECT_EQ(r.marker_offset, c.boundary) << c.size;
            EXPECT_EQ(r.marker_length, c.padding) << c.size;
        }
    }
    // Offsets follow the header's position, also a negative one.
    const sq_filter_header_result moved = judge_tar(tar_header(1000), -100);
    // -100 + 512 + 1000 = 1412, and 24 bytes of padding give 1436. The rounding is relative to the
    // header, as 1436 is no multiple of 512.
    EXPECT_EQ(moved.boundary_offset, 1412);
    EXPECT_EQ(moved.next_header_offset, 1436);
}

TEST(TarFilter, BothChecksumFormsVerifyAndDamageIsRefused) {
    EXPECT_EQ(judge_tar(tar_header(7, '0', false)).code, SQ_FILTER_HEADER_METADATA);
    EXPECT_EQ(judge_tar(tar_header(7, '0', true)).code, SQ_FILTER_HEADER_METADATA);

    std::vector<uint8_t> flipped = tar_header(7);
    flipped[0] ^= 1;  // the sum no longer matches
    EXPECT_EQ(judge_tar(flipped).code, SQ_FILTER_HEADER_NONE);
    std::vector<uint8_t> bad_magic = tar_header(7);
    bad_magic[261] = 'X';
    EXPECT_EQ(judge_tar(bad_magic).code, SQ_FILTER_HEADER_NONE);
    std::vector<uint8_t> letters_in_checksum = tar_header(7);
    // Byte 149 is the second checksum digit, and 9 is not octal. The field counts as blanks in the
    // sum, so this spoils the stored value and not the sum itself.
    letters_in_checksum[149] = '9';
    EXPECT_EQ(judge_tar(letters_in_checksum).code, SQ_FILTER_HEADER_NONE);
    // Base-256 sizes (and any other character in the size) are not read.
    std::vector<uint8_t> binary_size = tar_header(7);
    binary_size[124] = 0x80;
    EXPECT_EQ(judge_tar(binary_size).code, SQ_FILTER_HEADER_NONE);
    // An all-zero record has the magic missing.
    EXPECT_EQ(judge_tar(std::vector<uint8_t>(512, 0)).code, SQ_FILTER_HEADER_NONE);
}

TEST(TarFilter, ShortInputIsPartialAndNullArgumentsFail) {
    std::vector<uint8_t> header = tar_header(5);
    sq_filter_header_result result;
    sq_filter_result_reset(&result);
    // One byte less than a record is no failure: the call returns 0 and the code tells the caller
    // that more input is needed.
    EXPECT_EQ(sq_filter_tar_process_header(nullptr, nullptr, &result, nullptr, 0, header.data(), 511), 0u);
    EXPECT_EQ(result.code, SQ_FILTER_HEADER_PARTIAL);
    EXPECT_EQ(sq_filter_tar_process_header(nullptr, nullptr, nullptr, nullptr, 0, header.data(), 512),
              SQ_FILTER_FAILED);
    EXPECT_EQ(sq_filter_tar_process_header(nullptr, nullptr, &result, nullptr, 0, nullptr, 512), SQ_FILTER_FAILED);
}

TEST(TarFilter, RegistrationAndStatelessCallbacks) {
    sq_filter_registration r;
    // A non-zero pattern shows up any checked field that the fill call leaves unwritten.
    memset(&r, 0xA5, sizeof r);
    sq_filter_tar_fill(&r);
    EXPECT_STREQ(r.name, "tar");
    EXPECT_EQ(r.type_id, 10);
    EXPECT_STREQ(r.version, "POSIX 1003.1-1990");
    EXPECT_EQ(r.magic_kind, 1);
    EXPECT_EQ(r.magic_length, 5);
    EXPECT_EQ(memcmp(r.magic, "ustar", 5), 0);
    EXPECT_EQ(r.maximum_header_size, 512u);
    uint64_t priv = 0;
    void *handle = &priv;
    EXPECT_EQ(r.create(nullptr, nullptr, 0, &priv, &handle), 0u);
    const uint8_t byte = 0;
    // The answer is 257 although 300 and a single zero byte are passed, so the offset does not
    // come from searching the data. Null data gives -1.
    EXPECT_EQ(r.get_magic_offset(handle, nullptr, &priv, 300, &byte, 1), 257);
    EXPECT_EQ(r.get_magic_offset(handle, nullptr, &priv, 300, nullptr, 1), -1);
    sq_filter_marker marker{};
    EXPECT_EQ(r.additional_info(handle, nullptr, &priv, 0, 10, &marker), SQ_FILTER_FAILED);
    EXPECT_EQ(r.advance_offsets(handle, nullptr, &priv, 10), 0u);
    EXPECT_EQ(r.destroy(handle, nullptr, &priv), 0u);
}

TEST(CpioFilter, MembersGiveBoundaryPaddingAndNextHeader) {
    // The header is 110 bytes plus the name and its NUL, rounded up to four, and the data is
    // padded to four as well. For "abc": 114 becomes 116, 3 bytes of data end at 119, and 1 byte
    // of padding leads to 120.
    struct Case {
        std::string name;
        uint32_t file_size;
        uint32_t header_length;
        bool boundary;
        int64_t end;
        uint32_t padding;
        int64_t next;
    };
    const Case cases[] = {
        {"TRAILER!!!", 0, 124, false, 124, 0, 124},  // the archive trailer
        {"m1000", 1000, 116, true, 1116, 0, 1116},
        {"abc", 3, 116, true, 119, 1, 120},
        {"a", 5, 112, true, 117, 3, 120},
    };
    for (const Case &c : cases) {
        const sq_filter_header_result r = judge_cpio(cpio_header(c.name, c.file_size));
        EXPECT_EQ(r.code, SQ_FILTER_HEADER_METADATA) << c.name;
        EXPECT_EQ(r.header_length, c.header_length) << c.name;
        EXPECT_EQ(r.boundary_flag != 0, c.boundary) << c.name;
        // The trailer raises no boundary flag, so its boundary offset is left unchecked.
        if (c.boundary) {
            EXPECT_EQ(r.boundary_offset, c.end) << c.name;
        }
        if (c.padding == 0) {
            EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE) << c.name;
        } else {
            EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING) << c.name;
            EXPECT_EQ(r.marker_offset, c.end) << c.name;
            EXPECT_EQ(r.marker_length, c.padding) << c.name;
        }
        EXPECT_EQ(r.next_header_offset, c.next) << c.name;
    }
}

TEST(CpioFilter, BadNamesSizesAndFieldsAreRefused) {
    // Largest accepted name: 1938 bytes with its NUL.
    const std::string longest(1937, 'n');
    // 110 + 1938 = 2048, the maximum header size the filter registers. One more character would
    // need 2049.
    EXPECT_EQ(judge_cpio(cpio_header(longest, 0)).code, SQ_FILTER_HEADER_METADATA);
    EXPECT_EQ(judge_cpio(cpio_header(longest + "n", 0)).code, SQ_FILTER_HEADER_NONE);  // name size 1939
    // In 32 bits 110 + 0xFFFFFFFF would wrap to 109. The size is to be refused for its value, not
    // reported as partial because bytes are lacking.
    EXPECT_EQ(judge_cpio(cpio_header("abc", 0, 0xFFFFFFFF)).code, SQ_FILTER_HEADER_NONE);

    std::vector<uint8_t> inner_nul = cpio_header("abcdef", 0);
    // The name starts at 110, so it now reads "ab", NUL, "def". A NUL is accepted only as the last
    // of the counted bytes.
    inner_nul[112] = 0;
    EXPECT_EQ(judge_cpio(inner_nul).code, SQ_FILTER_HEADER_NONE);
    std::vector<uint8_t> no_nul = cpio_header("abcdef", 0);
    no_nul.back() = 'g';
    EXPECT_EQ(judge_cpio(no_nul).code, SQ_FILTER_HEADER_NONE);
    // Name size 0: there is no NUL to end the name.
    EXPECT_EQ(judge_cpio(cpio_header("", 0, 0xFFFFFFFF)).code, SQ_FILTER_HEADER_NONE);
    std::vector<uint8_t> zero_name = cpio_header("x", 0);
    // 94 is 6 + 11 * 8, the start of the name size field.
    memcpy(zero_name.data() + 94, "00000000", 8);
    EXPECT_EQ(judge_cpio(zero_name).code, SQ_FILTER_HEADER_NONE);

    std::vector<uint8_t> checked = cpio_header("x", 0);
    checked[109] = '1';  // the check field must read 0
    EXPECT_EQ(judge_cpio(checked).code, SQ_FILTER_HEADER_NONE);
    std::vector<uint8_t> crc_magic = cpio_header("x", 0);
    crc_magic[5] = '2';  // "070702" is not this filter's format
    EXPECT_EQ(judge_cpio(crc_magic).code, SQ_FILTER_HEADER_NONE);
    // Byte 60 is the seventh digit of the file size. A blank, a NUL or a sign there must not be
    // skipped or taken as the end of the number.
    for (uint8_t bad : {uint8_t{'g'}, uint8_t{' '}, uint8_t{0}, uint8_t{'-'}}) {
        std::vector<uint8_t> size_text = cpio_header("x", 0);
        size_text[60] = bad;
        EXPECT_EQ(judge_cpio(size_text).code, SQ_FILTER_HEADER_NONE) << int{bad};
    }
}

TEST(CpioFilter, ShortInputIsPartialUntilTheNameIsIn) {
    const std::vector<uint8_t> header = cpio_header("a-longer-name", 9);
    // The steps are no input, one byte short of the fixed part, the fixed part without a name, and
    // all but the closing NUL (123 of 124 bytes).
    for (uwide available : {uwide{0}, uwide{109}, uwide{110}, header.size() - 1}) {
        sq_filter_header_result result;
        sq_filter_result_reset(&result);
        EXPECT_EQ(sq_filter_cpio_newc_process_header(nullptr, nullptr, &result, nullptr, 0, header.data(), available),
                  0u);
        EXPECT_EQ(result.code, SQ_FILTER_HEADER_PARTIAL) << available;
    }
    // The 9 bytes of member data are absent here too; the header alone is enough for a verdict.
    EXPECT_EQ(judge_cpio(header).code, SQ_FILTER_HEADER_METADATA);
}

TEST(CpioFilter, HexFieldsReadExactlyTheirCharacters) {
    uint32_t value = 0;
    // The first eight characters mix upper and lower case. The 9 after them must not leak into the
    // first value and is read by itself afterwards.
    const auto text = reinterpret_cast<const uint8_t *>("00aBcDeF9");
    EXPECT_TRUE(sq_filter_cpio_read_hex(text, 8, &value));
    EXPECT_EQ(value, 0x00ABCDEFu);
    EXPECT_TRUE(sq_filter_cpio_read_hex(text + 8, 1, &value));
    EXPECT_EQ(value, 9u);
    // A count of 0 has no value to give, and nine digits would exceed 32 bits, so both are
    // refused. An x within the digits is refused as well.
    EXPECT_FALSE(sq_filter_cpio_read_hex(text, 0, &value));
    EXPECT_FALSE(sq_filter_cpio_read_hex(text, 9, &value));
    EXPECT_FALSE(sq_filter_cpio_read_hex(reinterpret_cast<const uint8_t *>("12x4"), 4, &value));
}

TEST(CpioFilter, Registration) {
    sq_filter_registration r;
    memset(&r, 0, sizeof r);
    sq_filter_cpio_newc_fill(&r);
    EXPECT_STREQ(r.name, "cpio_newc");
    EXPECT_EQ(r.type_id, 20);
    EXPECT_STREQ(r.version, "SVR4");
    EXPECT_EQ(r.magic_length, 6);
    EXPECT_EQ(memcmp(r.magic, "070701", 6), 0);
    EXPECT_EQ(r.maximum_header_size, 2048u);
    const uint8_t byte = 0;
    // The magic opens a newc header, hence offset 0, where tar gives 257. Null handles are
    // accepted by this callback.
    EXPECT_EQ(r.get_magic_offset(nullptr, nullptr, nullptr, 0, &byte, 1), 0);
    EXPECT_EQ(r.get_magic_offset(nullptr, nullptr, nullptr, 0, nullptr, 1), -1);
}

TEST(TarFilter, LargestSizesStayBounded) {
    const uint64_t largest = 077777777777;  // 11 octal digits: 8 GiB - 1
    const sq_filter_header_result member = judge_tar(tar_header(largest));
    EXPECT_EQ(member.code, SQ_FILTER_HEADER_METADATA);
    EXPECT_EQ(member.header_length, 512u);
    // The sum is 2^33 + 511, which does not fit 32 bits, so the offsets must be computed in 64
    // bits throughout. One byte of padding then reaches the next record.
    EXPECT_EQ(member.boundary_offset, int64_t{512} + int64_t{largest});
    EXPECT_EQ(member.next_header_offset, int64_t{512} + int64_t{largest} + 1);
    // An extended header whose data would not fit the 32-bit header length is no header.
    EXPECT_EQ(judge_tar(tar_header(largest, 'x')).code, SQ_FILTER_HEADER_NONE);
    // 0xFFFFFDFF + 512 = 0xFFFFFFFF, the largest 32-bit length. The next size up gives
    // 0x100000000, which would be cut to 0.
    EXPECT_EQ(judge_tar(tar_header(0xFFFFFDFF, 'x')).code, SQ_FILTER_HEADER_METADATA);
    EXPECT_EQ(judge_tar(tar_header(0xFFFFFE00, 'x')).code, SQ_FILTER_HEADER_NONE);
}

}  // namespace sq_filter_tar_cpio_test
