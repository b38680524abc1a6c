/*
 * Runs the common signature interface over every algorithm row in its table. Each row is reached
 * by type number through a descriptor, and an instance made from it is fed, read, reset, copied,
 * retyped and destroyed through the sg_ calls. Many tests loop over kBuiltTypes and compare two
 * routes to the same digest, so they hold for any algorithm without needing its expected values.
 * Others damage an instance or descriptor on purpose and check which message comes first, or pin
 * down the standard test inputs and failure reports.
 */
#include "hash/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash/sf_md5.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace signature_test {

namespace {

// The types that have a row (3, 10, 11 and 12 are the test signatures).
const std::vector<int> kBuiltTypes = {0, 1, 2, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// Copied into a string so that an earlier result can be held against a later retrieval from the
// same instance.
std::string hex_of(sg_instance *instance) { return sg_hex(instance); }

std::string hex_bytes(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

// The output of mt19937 is fixed by the C++ standard, so a seed names the same bytes everywhere;
// each draw gives its low 8 bits.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(generator());
    return out;
}

TEST(SignatureTest, TableRowsHaveTheirNamesAndWidths) {
    struct Row {
        int type;
        const char *nickname;
        const char *name;
        uint64_t width;
    };
    const Row rows[] = {
        {0, "adler", "adler: Adler checksum (32-bits)", 4},
        {1, "crc32", "crc32: CRC32 algorithm.", 4},
        {2, "crc32c", "crc32c: CRC32 Castagnoli algorithm.", 4},
        {4, "fle", "fle: Fletcher checksum (16-bits)", 2},
        {5, "ipc", "ipc: Internet Protocol Checksum algorithm.", 2},
        {6, "len", "len: Length signature (number of bytes).", 8},
        {7, "md2", "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm", 16},
        {8, "md4", "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm", 16},
        {9, "md5", "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm", 16},
        {14, "sha0", "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).", 20},
        {15, "sha1", "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).", 20},
        {16, "snefru44", "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4.", 16},
        {17, "snefru48", "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8.", 32},
        {18, "snefru84", "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4.", 16},
        {19, "snefru88", "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8.", 32},
        {20, "sum1", "sum1: Sum of bytes mod 2^8.", 1},
        {21, "sum2", "sum2: Sum of bytes mod 2^16.", 2},
        {22, "sum4", "sum4: Sum of bytes mod 2^32.", 4},
        {23, "sha256", "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).", 32},
    };
    for (const Row &row : rows) {
        const sg_descriptor *d = sg_descriptor_of_type(row.type);
        EXPECT_STREQ(d->nickname, row.nickname);
        EXPECT_STREQ(d->name, row.name);
        EXPECT_EQ(d->width, row.width) << row.nickname;
        EXPECT_EQ(sg_width_of_type(row.type), row.width);
        EXPECT_STREQ(sg_nickname_of_type(row.type), row.nickname);
    }
    const sg_descriptor *tq1 = sg_descriptor_of_type(SG_CHKTQ1);
    EXPECT_STREQ(tq1->nickname, "chktq1");
    std::string name = tq1->name;
    // rfind with position 0 is a starts-with test. Only the beginning and the end of this name are
    // checked, so its middle may change without failing here. The next line needs the name to be
    // at least as long as the ending, 23 characters.
    EXPECT_EQ(name.rfind("chktq1: ", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - strlen("checksum algorithm one.")), "checksum algorithm one.");
    EXPECT_EQ(sg_width_of_type(SG_CHKTQ1), 2u);
}

TEST(SignatureTest, SlotsPresentAsTheTableSays) {
    for (int type : kBuiltTypes) {
        const sg_descriptor *d = sg_descriptor_of_type(type);
        sg_descriptor_check(d);
        // No row here has a copy slot, yet CopyContinuesIndependently uses sg_copy on all of them,
        // so copying has to work without one.
        EXPECT_EQ(d->copy, nullptr) << d->nickname;
        // The rows with a self-test of their own are crc32, crc32c, md2, md5 and the four snefru
        // variants. Giving another row a self-test slot means extending this condition.
        bool self_test = type == 1 || type == 2 || type == 7 || type == 9 || (type >= 16 && type <= 19);
        EXPECT_EQ(d->self_test != nullptr, self_test) << d->nickname;
        EXPECT_EQ(d->batch != nullptr, type == 9) << d->nickname;
    }
    EXPECT_EQ(sg_descriptor_of_type(SG_MD5), sf_md5_descriptor());
}

// Every row that exists passes its self-test slot, tests 0 to 101 and the batch test.
TEST(SignatureTest, EveryRowPassesItsExtensiveSelfTest) {
    for (int type : kBuiltTypes) {
        SCOPED_TRACE(sg_nickname_of_type(type));
        sg_tes(type, 1);
    }
}

TEST(SignatureTest, BadTypesAssert) {
    // The table ends at 23, so 24 is the first number past it. A negative type gets a different
    // message.
    EXPECT_ASSERTION(sg_descriptor_of_type(24), "Invalid signature function 24.");
    EXPECT_ASSERTION(sg_create(24), "Invalid signature function 24.");
    EXPECT_ASSERTION(sg_descriptor_of_type(-1), "No implementation for signature function -1.");
}

TEST(SignatureTest, EmptyInputGivesTestZeroForEveryType) {
    for (int type : kBuiltTypes) {
        sg_instance *instance = sg_create(type);
        // Case is ignored because sg_hex writes upper case while some answers, such as several of
        // MD5's, are in lower case.
        EXPECT_STRCASEEQ(sg_hex(instance), instance->descriptor->answer(0)) << sg_nickname(instance);
        EXPECT_EQ(strlen(sg_hex(instance)), 2 * sg_width(instance));
        sg_destroy(instance);
    }
    sg_instance *adler = sg_create(SG_ADLER);
    // Adler's low half starts at 1 and its high half at 0, so feeding nothing leaves 00000001.
    EXPECT_STREQ(sg_hex(adler), "00000001");
    sg_destroy(adler);
    sg_instance *crc32c = sg_create(SG_CRC32C);
    // All ones, whereas the common form of CRC-32C inverts its result at the end and gives 0 for
    // no bytes.
    EXPECT_STREQ(sg_hex(crc32c), "FFFFFFFF");
    sg_destroy(crc32c);
}

// Whole, in pieces, byte by byte; retrieval twice; feeding after a retrieval.
TEST(SignatureTest, FeedingIsIndependentOfPieces) {
    std::vector<uint8_t> data = random_bytes(1000, 7);
    for (int type : kBuiltTypes) {
        sg_instance *whole = sg_create(type);
        sg_add_bytes(whole, data.data(), data.size());
        std::string expected = hex_of(whole);
        EXPECT_EQ(hex_of(whole), expected) << "second retrieval, " << sg_nickname(whole);
        EXPECT_EQ(sg_byte_count(whole), data.size());

        sg_instance *pieces = sg_create(type);
        sg_add_bytes(pieces, nullptr, 0);  // an empty feed changes nothing
        size_t at = 0;
        // Piece sizes run 1, 4, 13, 40, 24, 73 and so on, never above 97, so they fall across
        // block boundaries at many offsets. The first size divisible by 5 is 40, which puts a
        // retrieval after 1 + 4 + 13 + 40 = 58 bytes, inside a 64-byte block.
        for (size_t piece = 1; at < data.size(); piece = piece * 3 % 97 + 1) {
            size_t n = std::min(piece, data.size() - at);
            sg_add_bytes(pieces, data.data() + at, n);
            if (piece % 5 == 0)
                (void)sg_hex(pieces);  // a retrieval in the middle must not disturb anything
            at += n;
            // First true for size 42, when 492 bytes are in; an algorithm with 64-byte blocks then
            // has 492 - 7 * 64 = 44 bytes waiting.
            if (piece % 7 == 0)
                sg_add_bytes(pieces, nullptr, 0);  // also with bytes pending
        }
        EXPECT_EQ(hex_of(pieces), expected) << sg_nickname(whole);

        sg_instance *bytes = sg_create(type);
        for (uint8_t b : data)
            sg_add_byte(bytes, b);
        EXPECT_EQ(hex_of(bytes), expected) << sg_nickname(whole);
        EXPECT_EQ(sg_byte_count(bytes), data.size());

        sg_destroy(whole);
        sg_destroy(pieces);
        sg_destroy(bytes);
    }
}

TEST(SignatureTest, AddU32FeedsBigEndianBytes) {
    for (int type : kBuiltTypes) {
        sg_instance *a = sg_create(type);
        sg_instance *b = sg_create(type);
        // A host that stores the least significant byte first must still feed 01 first, so digests
        // do not depend on the machine.
        sg_add_u32(a, 0x01A2B3C4u);
        const uint8_t bytes[4] = {0x01, 0xA2, 0xB3, 0xC4};
        sg_add_bytes(b, bytes, 4);
        EXPECT_EQ(hex_of(a), hex_of(b)) << sg_nickname(a);
        EXPECT_EQ(sg_byte_count(a), 4u);
        sg_destroy(a);
        sg_destroy(b);
    }
}

TEST(SignatureTest, RetrievalForms) {
    sg_instance *instance = sg_create(SG_SHA1);
    sg_add_bytes(instance, "abc", 3);
    uint8_t out[20];
    sg_retrieve_to(instance, out);
    EXPECT_EQ(hex_bytes(out, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    const uint8_t *second = sg_retrieve(instance);
    // sg_retrieve returns the instance's own second_digest field, while sg_retrieve_to fills the
    // caller's 20 bytes; both must agree even though one retrieval follows the other.
    EXPECT_EQ(second, instance->second_digest);
    EXPECT_EQ(memcmp(second, out, 20), 0);
    char text[41];
    sg_hex_to(instance, text);
    EXPECT_STREQ(text, "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // The first four digest bytes, most significant first: A9 99 3E 36.
    EXPECT_EQ(sg_retrieve_u32(instance), 0xA9993E36u);
    EXPECT_EQ(sg_type(instance), SG_SHA1);
    EXPECT_STREQ(sg_nickname(instance), "sha1");
    EXPECT_STREQ(sg_name(instance), "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).");

    uint8_t digest[20];
    sg_digest_buffer(instance, "a", 1, digest);  // resets first
    EXPECT_EQ(hex_bytes(digest, 20), "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8");
    // 1 and not 4: the three bytes of "abc" were dropped by the reset before "a" was fed.
    EXPECT_EQ(sg_byte_count(instance), 1u);
    sg_reset(instance);
    EXPECT_EQ(sg_byte_count(instance), 0u);
    EXPECT_EQ(hex_of(instance), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    sg_destroy(instance);

    // sum2 is 2 bytes wide, so there are no 32 bits to return and the call has to assert.
    sg_instance *narrow = sg_create(SG_SUM2);
    EXPECT_ASSERTION(sg_retrieve_u32(narrow), "narrower than 32 bits");
    sg_destroy(narrow);
}

TEST(SignatureTest, CopyContinuesIndependently) {
    for (int type : kBuiltTypes) {
        sg_instance *original = sg_create(type);
        sg_add_bytes(original, "message ", 8);
        (void)sg_hex(original);
        sg_instance *copy = sg_copy(original);
        EXPECT_EQ(sg_byte_count(copy), 8u);
        // The hex text from the retrieval before the copy travels with it.
        EXPECT_STREQ(copy->hex, original->hex);
        sg_add_bytes(copy, "digest", 6);
        sg_add_bytes(original, "digest", 6);
        EXPECT_EQ(hex_of(copy), hex_of(original)) << sg_nickname(copy);
        // 'x' is 0x78, not a multiple of 256, so even sum1, the narrowest row, must come out
        // different.
        sg_add_byte(copy, 'x');
        EXPECT_NE(hex_of(copy), hex_of(original)) << sg_nickname(copy);
        sg_destroy(copy);
        sg_destroy(original);
    }
}

TEST(SignatureTest, RetypeMd5ToSha256) {
    sg_instance *instance = sg_create(SG_MD5);
    sg_add_bytes(instance, "abc", 3);
    sg_retype(instance, SG_SHA256);
    EXPECT_EQ(sg_width(instance), 32u);
    EXPECT_EQ(sg_byte_count(instance), 0u);
    EXPECT_EQ(sg_type(instance), SG_SHA256);
    sg_add_bytes(instance, "abc", 3);
    std::string hex = sg_hex(instance);
    // A 32-byte digest needs 64 digits and a terminator, 65 in all, against 33 for MD5, so
    // retyping must also leave room for the longer text.
    EXPECT_EQ(hex.size() + 1, 65u);
    EXPECT_EQ(hex, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    sg_destroy(instance);
}

TEST(SignatureTest, InstanceCheckOrder) {
    EXPECT_ASSERTION(sg_check(nullptr), "Argument pointer is NULL.");
    sg_instance *instance = sg_create(SG_MD5);
    // Each step damages one field and then puts it right, so that the next check meets only its
    // own fault and sg_destroy gets a sound instance. Different entry points are used because each
    // has to check the instance.
    instance->sgf_mag1 = 0;
    EXPECT_ASSERTION(sg_add_byte(instance, 1), "sgf_mag1 is bad.");
    instance->sgf_mag1 = SG_INSTANCE_MAGIC1;
    instance->sgf_mag2 = 0;
    EXPECT_ASSERTION(sg_hex(instance), "sgf_mag2 is bad.");
    instance->sgf_mag2 = SG_INSTANCE_MAGIC2;
    instance->type = 30;
    EXPECT_ASSERTION(sg_reset(instance), "Invalid signature function 30.");
    instance->type = SG_MD5;
    sg_destroy(instance);
}

TEST(SignatureTest, DescriptorCheckOrder) {
    // Copied by value, since spoiling the descriptor in place would damage the table the other
    // tests share.
    const sg_descriptor good = *sg_descriptor_of_type(SG_ADLER);
    struct Case {
        void (*spoil)(sg_descriptor *);
        const char *message;
    };
    const Case cases[] = {
        {[](sg_descriptor *d) { d->magic1 = 1; }, "Signature implementation mag1."},
        {[](sg_descriptor *d) { d->width = 0; }, "Signature width is zero."},
        {[](sg_descriptor *d) { d->nickname = nullptr; }, "Signature nickname is NULL."},
        {[](sg_descriptor *d) { d->name = nullptr; }, "Signature name is NULL."},
        {[](sg_descriptor *d) { d->initializer = nullptr; }, "Signature initializer function is NULL."},
        {[](sg_descriptor *d) { d->block = nullptr; }, "Signature block function is NULL."},
        {[](sg_descriptor *d) { d->retrieval = nullptr; }, "Signature retrieval function is NULL."},
        {[](sg_descriptor *d) { d->answer = nullptr; }, "Signature answer function is NULL."},
        {[](sg_descriptor *d) { d->magic2 = 1; }, "Signature implementation mag2."},
    };
    for (const Case &c : cases) {
        sg_descriptor spoilt = good;
        c.spoil(&spoilt);
        EXPECT_ASSERTION(sg_descriptor_check(&spoilt), c.message);
    }
    // Earlier faults are reported first.
    sg_descriptor both = good;
    both.width = 0;
    both.magic2 = 0;
    EXPECT_ASSERTION(sg_descriptor_check(&both), "Signature width is zero.");
    sg_descriptor_check(&good);
}

TEST(SignatureTest, TableChecksum) {
    const uint8_t zeros[48] = {};
    EXPECT_EQ(sg_table_checksum(zeros, 1, 48, 65535, "zeros"), 65535u);
    // A unit's bytes count from its most significant down: the words below hold the
    // bytes 4 3 2 1 8 7 6 5 in memory and so sum as 1 2 3 4 5 6 7 8.
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t words[2] = {0x01020304u, 0x05060708u};
    const uint16_t halves[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    EXPECT_EQ(sg_table_checksum(bytes, 1, 8, 30819, "bytes"), 30819u);
    EXPECT_EQ(sg_table_checksum(words, 4, 2, 30819, "words"), 30819u);
    EXPECT_EQ(sg_table_checksum(halves, 2, 4, 30819, "halves"), 30819u);
    // Read byte by byte, the words give their memory order on a little-endian machine. The same
    // eight values in that other order give 35919 instead of 30819, so the checksum depends on
    // order and the unit size must be right.
    EXPECT_EQ(sg_table_checksum(words, 1, 8, 35919, "words as bytes"), 35919u);

    // The units used above are 1, 2 and 4 bytes; 3 is refused although 3 * 16 = 48 fits the
    // buffer.
    EXPECT_ASSERTION(sg_table_checksum(zeros, 3, 16, 65535, "x"), "Bad unit size.");
    std::string failure = tl_test::assertion_of([&] { sg_table_checksum(zeros, 1, 48, 1234, "my table"); });
    EXPECT_NE(failure.find("Checksum failure in signature function table.\nmy table\nComputed checksum is : 65535\n"
                           "Correct  checksum is : 1234\nAborting program after table checksum failure.\n"),
              std::string::npos)
        << failure;
}

TEST(SignatureTest, BatchWithoutSlotDigestsEachRecord) {
    std::vector<uint8_t> data = random_bytes(3000, 11);
    for (int type : {SG_SHA1, SG_SHA256, SG_ADLER, SG_SNEFRU48}) {
        uint64_t width = sg_width_of_type(type);
        std::vector<sg_batch_record> records;
        std::vector<std::vector<uint8_t>> digests(7, std::vector<uint8_t>(width));
        // No bytes, lengths on both sides of a 64-byte block, and many blocks. Every record starts
        // at the same address, as inputs that are only read may overlap.
        const uint64_t lengths[7] = {0, 1, 55, 64, 65, 1000, 3000};
        for (int k = 0; k < 7; ++k)
            records.push_back({data.data(), lengths[k], digests[k].data()});
        sg_digest_batch(type, records.data(), records.size());
        sg_instance *instance = sg_create(type);
        for (int k = 0; k < 7; ++k) {
            std::vector<uint8_t> serial(width);
            // One instance can serve all the records because sg_digest_buffer resets it first.
            sg_digest_buffer(instance, data.data(), lengths[k], serial.data());
            EXPECT_EQ(digests[k], serial) << sg_nickname(instance) << " record " << k;
        }
        sg_destroy(instance);
    }
    // Count 0 touches nothing, with and without a batch slot.
    sg_digest_batch(SG_SHA1, nullptr, 0);
    sg_digest_batch(SG_MD5, nullptr, 0);
}

TEST(SignatureTest, Md5BatchSlotGivesMd5) {
    std::vector<uint8_t> data = random_bytes(20000, 3);
    std::vector<sg_batch_record> records;
    std::vector<std::vector<uint8_t>> digests(40, std::vector<uint8_t>(16));
    // Starts step by 7 bytes to vary the alignment, and lengths by 431 from 0. The last record
    // ends at 39 * 7 + 39 * 431 = 17082, inside the 20000 bytes; check that bound before changing
    // either step.
    for (size_t k = 0; k < 40; ++k)
        records.push_back({data.data() + k * 7, k * 431 % 19000, digests[k].data()});
    sg_digest_batch(SG_MD5, records.data(), records.size());
    for (size_t k = 0; k < 40; ++k) {
        uint8_t serial[16];
        sf_md5_digest_buffer(records[k].data, records[k].length, serial);
        EXPECT_EQ(hex_bytes(digests[k].data(), 16), hex_bytes(serial, 16)) << k;
    }
}

TEST(SignatureTest, RopeDoubleHex) {
    rope_t *rope = rope_create("abc");
    rope_t *result = sg_rope_double_hex(SG_SHA1, rope);
    // SHA-1 of the 20 bytes of SHA-1("abc").
    uint8_t inner[20];
    sg_instance *instance = sg_create(SG_SHA1);
    sg_digest_buffer(instance, "abc", 3, inner);
    // sg_digest_buffer leaves "abc" counted in the instance, so it has to be reset before the
    // inner digest is fed.
    sg_reset(instance);
    sg_add_bytes(instance, inner, 20);
    EXPECT_STREQ(rope_get_string(result), sg_hex(instance));
    EXPECT_EQ(rope_get_length(result), 40u);
    sg_destroy(instance);
    // The result is a rope of its own, so the caller destroys it as well as the input rope.
    rope_destroy(result);
    rope_destroy(rope);
}

TEST(SignatureTest, StandardTestInputs) {
    struct Case {
        uint64_t test;
        const char *display;
        uwide length;
    };
    const Case cases[] = {{0, "", 0},        {1, "1", 1},     {9, "123456789", 9},
                          {10, "a", 1},      {11, "abc", 3},  {14, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56},
                          {16, "1234567890...", 80},          {100, "<Test 100>", 1048576},
                          {101, "<Test 101>", 1000000}};
    for (const Case &c : cases) {
        sg_test_input_t input = sg_test_input(c.test);
        EXPECT_STREQ(input.display, c.display);
        // The input is the block repeated count times, so only the product is fixed here; how it
        // is split is left open.
        EXPECT_EQ(input.block_length * input.count, c.length) << c.test;
    }
    sg_test_input_t t100 = sg_test_input(100);
    EXPECT_EQ(t100.block[3], 3 * 59);
    // The products are cut to a byte: 255 * 59 = 15045, and 15045 % 256 = 197.
    EXPECT_EQ(t100.block[255], 255 * 59 % 256);
    // Numbering jumps from 16 to 100, so a loop over the tests must step with sg_next_test and not
    // by adding one.
    EXPECT_EQ(sg_next_test(16), 100u);
    EXPECT_EQ(sg_next_test(100), 101u);
    EXPECT_ASSERTION(sg_test_input(17), "Bad test number 17.");
    EXPECT_ASSERTION(sg_test_input(99), "Bad test number 99.");
}

TEST(SignatureTest, SelfTestArguments) {
    sg_tes(SG_FLE, 0);
    EXPECT_ASSERTION(sg_tes(SG_FLE, 2), "sg_tes: Boolean argument is not FALSE or TRUE.");
    // Taken as a byte: 256 is FALSE.
    sg_tes(SG_FLE, 256);
}

// A row whose answer is wrong fails its standard test with the full report.
const char *wrong_answer(uint64_t) { return "00000000"; }

TEST(SignatureTest, FailedStandardTestReport) {
    sg_descriptor fake = *sg_descriptor_of_type(SG_ADLER);
    fake.answer = wrong_answer;
    sg_instance *instance = sg_create(SG_ADLER);
    // fake lives in this stack frame, so the real descriptor is put back before the instance is
    // destroyed.
    instance->descriptor = &fake;
    std::string report = tl_test::assertion_of([&] { sg_run_test(instance, 11); });
    // The result for "abc" has the low half 1 + 97 + 98 + 99 = 295 = 0x0127 and the high half 98 +
    // 196 + 295 = 589 = 0x024D.
    EXPECT_NE(report.find("A standard test of a signature function failed.\n"
                          "The name of the signature function was sg_\"adler\".\n"
                          "The test number, input, signature, and correct signature were:\n"
                          "  Test    : \"11\".\n"
                          "  Input   : \"abc\".\n"
                          "  Result  : \"024D0127\".\n"
                          "  Correct : \"00000000\".\n"
                          "Bombing the program after standard sig function test failed."),
              std::string::npos)
        << report;
    instance->descriptor = sg_descriptor_of_type(SG_ADLER);
    sg_destroy(instance);
}

TEST(SignatureTest, SanityCheck) {
    // The answer is given in lower case, so the comparison has to ignore case. In the failing
    // check below, "ab" sums to 97 + 98 = 195 = 0x00C3.
    sg_sanity_check(SG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72");
    // Fatal: the instance it holds is never freed, so the report is checked in a child.
    EXPECT_DEATH(sg_sanity_check(SG_SUM2, "ab", "0000"),
                 "A sanity check of a signature function failed\\.\n"
                 "The name of the signature function was sg_\"sum2\"\n"
                 "The input, signature, and correct signature were:\n"
                 "   Inp : \"ab\"\\.\n"
                 "   Sig : \"00C3\"\\.\n"
                 "   Ans : \"0000\"\\.\n"
                 "Bombing the program after signature sanity check failed\\.");
}

TEST(SignatureTest, AnswerSlotsRefuseUnknownTests) {
    for (int type : kBuiltTypes) {
        const sg_descriptor *d = sg_descriptor_of_type(type);
        // 17 and 102 lie just past the runs 0 to 16 and 100 to 101, and every row's answer
        // function must refuse them by asserting rather than return some text.
        EXPECT_ASSERTION(d->answer(17), "Unknown standard test 17.");
        EXPECT_ASSERTION(d->answer(102), "Unknown standard test 102.");
    }
}

}  // namespace

}  // namespace signature_test
