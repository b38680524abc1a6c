/*
 * Checks a collection of small helpers: parsing and printing of sizes and times, hexadecimal
 * conversion and dumps, padding and rounding, ranges, primes, octal numbers and control character
 * names. Most tests walk a table of inputs and expected results, with values chosen on both sides
 * of a limit. The parsers return a null message on success and a text on failure, and set the
 * value to 0 when they fail. Scratch ropes are created and destroyed inside the test that uses
 * them.
 */
#include "text/misc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace misc_test {

namespace {

using namespace std::string_literals;

// Turns the null that means success into an empty string, since a std::string cannot be built from
// null and the tables write success as "".
std::string msg(const char *message) { return message != nullptr ? message : ""; }

constexpr uint64_t KiB = 1ULL << 10;
constexpr uint64_t MiB = 1ULL << 20;
constexpr uint64_t GiB = 1ULL << 30;
constexpr uint64_t PiB = 1ULL << 50;

TEST(Misc, ParseSize) {
    struct Case {
        const char *text;
        // Multiplier for a number without a suffix. With 1048576, "5" gives 5242880, but "5B"
        // gives 5 and "5K" gives 5120, because a suffix replaces the unit.
        uint64_t unit;
        const char *message;
        uint64_t value;
    };
    // The limits sit at 2^64: 16384P is 2^14 * 2^50 and 17592186044416 * 1048576 is 2^44 * 2^20,
    // both one past the largest value. "KB" loses its suffix and leaves nothing, hence the "Empty"
    // message, while the single character "K" is read as a number and is bad.
    const Case cases[] = {
        {"10K", 1, "", 10240},
        {"10kb", 1, "", 10240},
        {"3M", 1, "", 3145728},
        {"7B", 1, "", 7},
        {"7", 1, "", 7},
        {"2g", 1, "", 2 * GiB},
        {"2Tb", 1, "", 2ULL << 40},
        {"1P", 1, "", PiB},
        {"16383P", 1, "", 16383 * PiB},
        {"KB", 1, "Empty decimal constant.", 0},
        {"K", 1, "Bad decimal constant.", 0},
        {"", 1, "Empty decimal constant.", 0},
        {"16384P", 1, "Size is too large after applying suffix.", 0},
        {"18446744073709551615", 1, "", UINT64_MAX},
        {"18446744073709551616", 1, "Decimal constant is too large.", 0},
        {"5", 1048576, "", 5242880},
        {"5B", 1048576, "", 5},
        {"5K", 1048576, "", 5120},
        {"17592186044416", 1048576, "Size is too large after applying suffix.", 0},
        {"10 K", 1, "Bad decimal constant.", 0},
        {"-1K", 1, "Bad decimal constant.", 0},
        {"10KiB", 1, "Bad decimal constant.", 0},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a 0 after a failure shows that the parser stored
        // it.
        uint64_t value = 99;
        EXPECT_EQ(msg(misc_parse_size(c.text, c.unit, &value)), c.message) << c.text;
        EXPECT_EQ(value, c.value) << c.text;  // 0 after any failure
    }
}

TEST(Misc, ParseSizeSigned) {
    struct Case {
        const char *text;
        const char *message;
        int64_t value;
    };
    // The signed range is not symmetric: 8192P is 2^13 * 2^50 = 2^63, which fits as a negative
    // number but is one too large as a positive one. A leading blank and a plus sign are accepted
    // here.
    const Case cases[] = {
        {"-2K", "", -2048},
        {"-8192P", "", INT64_MIN},
        {"-8193P", "Size is too small after applying suffix.", 0},
        {"8191P", "", 8191 * static_cast<int64_t>(PiB)},
        {"8192P", "Size is too large after applying suffix.", 0},
        {" +5m", "", 5 * static_cast<int64_t>(MiB)},
        {"42", "", 42},
        {"x", "Bad decimal constant.", 0},
        {"", "Empty decimal constant.", 0},
    };
    for (const Case &c : cases) {
        int64_t value = 99;
        EXPECT_EQ(msg(misc_parse_size_signed(c.text, &value)), c.message) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(Misc, ParseTime) {
    struct Case {
        const char *text;
        const char *message;
        uint64_t value;
    };
    // "5mins" fails because its final "s" is taken as the seconds suffix, which leaves "5min" as
    // the number. The last two rows bracket the limit: 213503982334601 days are
    // 18446744073709526400 seconds, 25215 short of the largest value, so another 86400 do not fit.
    const Case cases[] = {
        {"90", "", 90},
        {"90s", "", 90},
        {"90sec", "", 90},
        {"2m", "", 120},
        {"2MIN", "", 120},
        {"3h", "", 10800},
        {"3hr", "", 10800},
        {"1d", "", 86400},
        {"1day", "", 86400},
        {"1DAY", "", 86400},
        {"5mins", "Bad decimal constant.", 0},
        {"s", "Bad decimal constant.", 0},  // one character: no suffix is looked for
        {"hr", "Empty decimal constant.", 0},
        {"213503982334601d", "", 213503982334601ULL * 86400},
        {"213503982334602d", "Time is too large after applying suffix.", 0},
    };
    for (const Case &c : cases) {
        uint64_t value = 99;
        EXPECT_EQ(msg(misc_parse_time(c.text, &value)), c.message) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }

    struct SignedCase {
        const char *text;
        const char *message;
        int64_t value;
    };
    // Both signs have the same limit in whole days, 106751991167300, as 2^63 is not a multiple of
    // 86400. In "1 h" the blank stays with the number once the suffix is gone, and the number is
    // refused.
    const SignedCase signed_cases[] = {
        {"-2m", "", -120},
        {"-106751991167300d", "", -106751991167300LL * 86400},
        {"-106751991167301d", "Time is too small after applying suffix.", 0},
        {"106751991167301d", "Time is too large after applying suffix.", 0},
        {"1 h", "Bad decimal constant.", 0},
    };
    for (const SignedCase &c : signed_cases) {
        int64_t value = 99;
        EXPECT_EQ(msg(misc_parse_time_signed(c.text, &value)), c.message) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(Misc, TimeSuffixFactor) {
    struct Case {
        const char *text;
        const char *rest;
        uint64_t factor;
    };
    // The suffix is cut from the rope and the rest stays for the number parser. Without a known
    // suffix the rope is unchanged and the factor is 1, as for "5x". "5Sec" also has factor 1 but
    // does lose its suffix, and a lone "m" is left as it is.
    const Case cases[] = {
        {"5", "5", 1},        {"m", "m", 1},         {"5m", "5", 60},     {"5min", "5", 60},
        {"5mins", "5min", 1}, {"5x", "5x", 1},       {"5D", "5", 86400},  {"5Sec", "5", 1},
    };
    for (const Case &c : cases) {
        rope_t *rope = rope_create(c.text);
        // Zero is not a valid factor here, so a result of 1 proves that the function stores it
        // even when it finds no suffix.
        uint64_t factor = 0;
        misc_time_suffix_factor(rope, &factor);
        EXPECT_STREQ(rope_get_string(rope), c.rest) << c.text;
        EXPECT_EQ(factor, c.factor) << c.text;
        rope_destroy(rope);
    }
}

TEST(Misc, FormatSize) {
    struct Case {
        uint64_t bytes;
        const char *expected;
    };
    // A larger unit takes over at 10240 of the smaller one, and the rest is cut off, not rounded:
    // 10 MiB less one byte is 10239K. P is the last unit, so 2^60 prints as 1024P and the largest
    // value as 16383P.
    const Case cases[] = {
        {0, "0 bytes"},
        {10239, "10239 bytes"},
        {10240, "10K"},
        {10 * MiB - 1, "10239K"},
        {10 * MiB, "10M"},
        {1ULL << 60, "1024P"},
        {UINT64_MAX, "16383P"},
    };
    char buffer[MISC_BUFFER_SIZE];
    for (const Case &c : cases)
        EXPECT_STREQ(misc_format_size(c.bytes, buffer), c.expected) << c.bytes;

    // The signed variant scales positive numbers the same way but prints negative ones as plain
    // bytes, whatever their size.
    EXPECT_STREQ(misc_format_size_approx(10239, buffer), "10239 bytes");
    EXPECT_STREQ(misc_format_size_approx(10240, buffer), "10K");
    EXPECT_STREQ(misc_format_size_approx(-20480, buffer), "-20480 bytes");
    EXPECT_STREQ(misc_format_size_approx(INT64_MAX, buffer), "8191P");

    for (const Case &c : cases) {
        rope_t *rope = misc_size_to_rope(c.bytes);
        // The rope variant leaves out the word "bytes" for small counts, so 10239 becomes "10239";
        // from 10240 on the text matches the table.
        const std::string expected = c.bytes < 10240 ? std::to_string(c.bytes) : c.expected;
        EXPECT_EQ(rope_get_string(rope), expected);
        rope_destroy(rope);
    }
}

TEST(Misc, FormatAndParseRoundTrip) {
    // What the formatter prints the parser reads back to the same bytes.
    char buffer[MISC_BUFFER_SIZE];
    for (uint64_t bytes : {uint64_t{10240}, uint64_t{3 * GiB}, uint64_t{1536 * MiB}, uint64_t{1025}, uint64_t{0},
                           uint64_t{1ULL << 60}, uint64_t{7 * PiB}}) {
        uint64_t parsed = 0;
        // Unit 1 matters here, because a count such as 1025 is printed without a suffix and must
        // be read back as bytes.
        EXPECT_EQ(misc_parse_size(misc_format_exact_size(bytes, buffer), 1, &parsed), nullptr) << buffer;
        EXPECT_EQ(parsed, bytes) << buffer;
        // misc_format_size cuts off remainders and adds the word "bytes" below 10240, so the check
        // is limited to values whose printed form is exact. For instance 2^60 prints as 1024P and
        // comes back as 1024 * 2^50.
        if (bytes % KiB == 0 && bytes >= 10240) {
            EXPECT_EQ(misc_parse_size(misc_format_size(bytes, buffer), 1, &parsed), nullptr) << buffer;
            EXPECT_EQ(parsed, bytes) << buffer;
        }
    }
    for (uint64_t seconds : {uint64_t{0}, uint64_t{90}, uint64_t{7200}, uint64_t{3 * 86400}, uint64_t{120}}) {
        // Starts at 1 so that the case of zero seconds shows the parser storing its result.
        uint64_t parsed = 1;
        EXPECT_EQ(misc_parse_time(misc_format_time(seconds, buffer), &parsed), nullptr) << buffer;
        EXPECT_EQ(parsed, seconds) << buffer;
    }
}

TEST(Misc, FormatExact) {
    char buffer[MISC_BUFFER_SIZE];
    struct Case {
        uint64_t bytes;
        const char *expected;
    };
    // The unit is the largest one that divides the count without a remainder: 1536 MiB is one and
    // a half GiB and stays in M, while 1025 and the odd UINT64_MAX get no suffix.
    const Case cases[] = {
        {3 * GiB, "3G"}, {1536 * MiB, "1536M"}, {1025, "1025"}, {0, "0"},
        {2048, "2K"},    {PiB, "1P"},           {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(misc_format_exact_size(c.bytes, buffer), c.expected) << c.bytes;

    struct SignedCase {
        int64_t bytes;
        const char *expected;
    };
    // The magnitude of INT64_MIN is 2^63, which int64_t cannot hold as a positive number, so a
    // plain negation in that type would overflow before the formatter reached 8192P.
    const SignedCase signed_cases[] = {
        {-3 * static_cast<int64_t>(GiB), "-3G"}, {-1025, "-1025"}, {0, "0"}, {INT64_MIN, "-8192P"}, {-2048, "-2K"},
    };
    for (const SignedCase &c : signed_cases)
        EXPECT_STREQ(misc_format_exact_size_signed(c.bytes, buffer), c.expected) << c.bytes;
}

TEST(Misc, FormatTime) {
    char buffer[MISC_BUFFER_SIZE];
    struct Case {
        uint64_t seconds;
        const char *expected;
    };
    // The same rule applies to time: 3660 seconds are 61 whole minutes but not a whole number of
    // hours, and 90 seconds are not a whole number of minutes.
    const Case cases[] = {{7200, "2h"}, {90, "90s"}, {86400 * 3, "3d"}, {0, "0s"}, {120, "2m"}, {3660, "61m"}};
    for (const Case &c : cases)
        EXPECT_STREQ(misc_format_time(c.seconds, buffer), c.expected) << c.seconds;
    EXPECT_STREQ(misc_format_time_signed(-7200, buffer), "-2h");
    EXPECT_STREQ(misc_format_time_signed(-90, buffer), "-90s");
    EXPECT_STREQ(misc_format_time_signed(0, buffer), "0s");
    EXPECT_STREQ(misc_format_time_signed(172800, buffer), "2d");
}

TEST(Misc, Hex) {
    char buffer[8];
    misc_bintohex_buffer("\x00\xFF\x1a", 3, buffer, 6);
    // The string is built from a length because just six characters are asked for and the rest of
    // the buffer is uninitialised. Two digits per byte make 6 the least size for 3 bytes, so 5
    // asserts.
    EXPECT_EQ(std::string(buffer, 6), "00FF1A");
    EXPECT_ASSERTION(misc_bintohex_buffer("\x00\xFF\x1a", 3, buffer, 5), "Output buffer too short.");

    rope_t *rope = rope_create("old");
    // The old rope content is replaced, not appended to.
    misc_bintohex("\x01\xab", 2, rope);
    EXPECT_STREQ(rope_get_string(rope), "01AB");
    // The two source bytes are the characters "0" and "1" of "01AB", with codes 0x30 and 0x31. The
    // source must be read before the rope is overwritten, or the result would differ.
    misc_bintohex(rope_get_data(rope), 2, rope);  // source inside the rope itself
    EXPECT_STREQ(rope_get_string(rope), "3031");
    rope_destroy(rope);

    struct Case {
        std::string text;
        const char *message;
        std::string bytes;
    };
    // The "s" suffix keeps the leading zero byte in the expected value; a plain literal converted
    // to std::string would end at it and be empty.
    const Case cases[] = {
        {"00ff10", "", "\x00\xFF\x10"s},
        {"00FF10", "", "\x00\xFF\x10"s},
        {"", "", ""},
        {"abc", "Expecting an even number of hexadecimal digits.", ""},
        {"0g", "Value must consist only of hexadecimal digits.", ""},
    };
    for (const Case &c : cases) {
        rope_t *out = rope_create(nullptr);
        EXPECT_EQ(msg(misc_hextobin(c.text.data(), c.text.size(), out)), c.message) << c.text;
        EXPECT_EQ(std::string(rope_get_string(out), rope_get_length(out)), c.bytes) << c.text;
        rope_destroy(out);
    }

    // The sevens are a marker. In "00zz" the first pair is valid and would decode to 0, so a 7
    // that is still there shows that no byte was stored before the bad digit was found.
    uint8_t small[2] = {7, 7};
    EXPECT_EQ(msg(misc_hextobin_buffer("001122", 6, small, 2)), "Output buffer too small.");
    // The size test comes before the digit test; nothing is written on failure.
    EXPECT_EQ(msg(misc_hextobin_buffer("zz", 2, small, 0)), "Output buffer too small.");
    EXPECT_EQ(msg(misc_hextobin_buffer("00zz", 4, small, 2)), "Value must consist only of hexadecimal digits.");
    EXPECT_EQ(small[0], 7);

    // Unlike misc_bintohex, which replaces what the rope holds, misc_hextobin insists on an empty
    // one.
    rope_t *full = rope_create("x");
    EXPECT_ASSERTION(misc_hextobin("00", 2, full), "misc_hextobin: Argument rope is not empty.");
    rope_destroy(full);
}

// Output callback for the dump: the context is the target string. Appending with an explicit
// length lets the dump arrive in any number of pieces, none of which needs a terminator.
void append_to_string(void *context, const void *data, uint64_t length) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), length);
}

TEST(Misc, HexDump) {
    std::string bytes;
    for (int i = 0; i < 40; i++)
        bytes.push_back(static_cast<char>(i));
    std::string out;
    // A line holds 32 bytes, so 40 bytes give a full line and one of 8 at offset 0x20. A blank
    // line closes the dump.
    misc_hex_dump_to(append_to_string, &out, "dump", 0, bytes.data(), bytes.size());
    EXPECT_EQ(out,
              "dump  00000000  000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
              "dump  00000020  2021222324252627\n"
              "\n");

    // The same lines through an output stream with a rope sink.
    o_stream_t *stream = o_stream_create();
    rope_t *collected = rope_create(nullptr);
    os_att_rope(stream, collected);
    misc_hex_dump(stream, "dump", 0, bytes.data(), bytes.size());
    EXPECT_EQ(std::string(rope_get_string(collected), rope_get_length(collected)), out);
    // The stream goes before the rope it is attached to, so its sink still exists while it is torn
    // down.
    o_stream_destroy(stream);
    rope_destroy(collected);

    out.clear();
    // With no bytes there is no prefix or offset, just the closing line feed.
    misc_hex_dump_to(append_to_string, &out, "p", 0x123456789ULL, bytes.data(), 0);
    EXPECT_EQ(out, "\n");
    out.clear();
    // The offset has at least eight digits and grows when needed: 0x123456789 takes nine. An empty
    // prefix still leaves the two blanks that follow it.
    misc_hex_dump_to(append_to_string, &out, "", 0x123456789ULL, bytes.data(), 1);
    EXPECT_EQ(out, "  123456789  00\n\n");
    out.clear();
    misc_hex_dump_to(append_to_string, &out, nullptr, 0, bytes.data(), 1);  // no prefix
    EXPECT_EQ(out, "  00000000  00\n\n");
}

TEST(Misc, Padding) {
    struct Case {
        uint64_t a;
        uint64_t b;
        uint64_t pad;
    };
    // The pad is what must be added to a to reach a multiple of b: 10 needs 6 to reach 16. The
    // divisor need not be a power of two, as 7 and 3 show. UINT64_MAX - 7 is 2^64 - 8, already a
    // multiple of 8.
    const Case cases[] = {
        {10, 8, 6}, {16, 8, 0}, {0, 8, 0}, {1, 1, 0}, {7, 3, 2}, {UINT64_MAX, 1, 0}, {UINT64_MAX - 7, 8, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(calcpad(c.a, c.b), c.pad) << c.a << "," << c.b;
        EXPECT_EQ(calcpad_size(c.a, c.b), c.pad) << c.a << "," << c.b;
    }
    EXPECT_ASSERTION(calcpad(1, 0), "misc.calcpad: Arg.");
}

TEST(Misc, Rounding) {
    EXPECT_EQ(misc_divide_round_up(10, 3), 4u);
    EXPECT_EQ(misc_divide_round_up(9, 3), 3u);
    EXPECT_EQ(misc_divide_round_up(0, 3), 0u);
    // The usual (a + b - 1) / b would wrap to 0 here, as UINT64_MAX + 1 does not fit; the right
    // answer is 2^63.
    EXPECT_EQ(misc_divide_round_up(UINT64_MAX, 2), 1ULL << 63);  // no overflow near the top
    EXPECT_EQ(misc_round_down(10, 4), 8u);
    EXPECT_EQ(misc_round_down(8, 4), 8u);
    EXPECT_EQ(misc_round_down(3, 4), 0u);
    EXPECT_EQ(misc_round_up(10, 4), 12u);
    EXPECT_EQ(misc_round_up(12, 4), 12u);
    EXPECT_EQ(misc_round_up(0, 4), 0u);
    // 2^64 - 4 is the largest multiple of 4 that fits. The next number up would have to round to
    // 2^64, so it asserts instead of wrapping.
    EXPECT_EQ(misc_round_up(UINT64_MAX - 3, 4), UINT64_MAX - 3);
    EXPECT_ASSERTION(misc_round_up(UINT64_MAX - 2, 4), "Number smaller than expected.");
    EXPECT_EQ(misc_divide_round_up_size(10, 3), 4u);
    EXPECT_EQ(misc_round_down_size(10, 4), 8u);
    EXPECT_EQ(misc_round_up_size(10, 4), 12u);
    EXPECT_ASSERTION(misc_divide_round_up(1, 0), "Divisor is 0.");
    EXPECT_ASSERTION(misc_round_down(1, 0), "Divisor is 0.");
}

TEST(Misc, CircularRange) {
    struct Case {
        uint64_t a;
        uint64_t low;
        uint64_t high;
        bool in;
    };
    // Both ends belong to the range. When low is greater than high the range runs over the top and
    // starts again at 0: from 20 to 10 it holds 25 and 5 but not 15.
    const Case cases[] = {
        {15, 10, 20, true}, {25, 10, 20, false}, {10, 10, 20, true}, {20, 10, 20, true}, {9, 10, 20, false},
        {25, 20, 10, true}, {5, 20, 10, true},   {15, 20, 10, false}, {20, 20, 10, true}, {10, 20, 10, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(misc_in_circular_range(c.a, c.low, c.high), c.in) << c.a << " " << c.low << " " << c.high;
        EXPECT_EQ(misc_in_circular_range_size(c.a, c.low, c.high), c.in);
    }
}

TEST(Misc, DoublingSeries) {
    // Starting at 3 the series is 3, 6, 12, 24, 48, 96. The second argument is the upper limit, so
    // 96 is a member up to 100 but not up to 95.
    EXPECT_TRUE(misc_in_doubling_series(3, 100, 3));
    EXPECT_TRUE(misc_in_doubling_series(3, 100, 96));
    EXPECT_FALSE(misc_in_doubling_series(3, 95, 96));
    EXPECT_FALSE(misc_in_doubling_series(3, 100, 50));
    // Doubling 0 gives 0 again, so a plain loop would not end; a start of 0 yields false even when
    // the value sought is 0.
    EXPECT_FALSE(misc_in_doubling_series(0, 100, 0));  // ends
    EXPECT_TRUE(misc_in_doubling_series(1, UINT64_MAX, 1ULL << 63));
    EXPECT_FALSE(misc_in_doubling_series(3, UINT64_MAX, 5));  // doubling would wrap: ends
}

TEST(Misc, Primes) {
    // 0 and 1 count as prime for this function, against the usual definition, and
    // misc_find_nearest_prime returns them unchanged.
    for (uint64_t n : {0u, 1u, 2u, 3u, 5u, 7u, 13u, 101u, 7919u})
        EXPECT_TRUE(misc_is_prime(n)) << n;
    for (uint64_t n : {4u, 9u, 25u, 100u, 7917u})
        EXPECT_FALSE(misc_is_prime(n)) << n;
    EXPECT_TRUE(misc_is_prime(4294967291ULL));
    // The square of a prime has no divisor below its root, so trial division must include the root
    // itself, here 65521.
    EXPECT_FALSE(misc_is_prime(65521ULL * 65521ULL));

    struct Case {
        uint64_t n;
        uint64_t nearest;
    };
    // Distance decides: 24 is 1 away from 23 and 5 away from 29. On a tie the higher prime wins,
    // so 4 gives 5 and not 3.
    const Case cases[] = {{100, 101}, {24, 23}, {4, 5}, {13, 13}, {1, 1}, {0, 0}, {8, 7}, {90, 89}, {1000, 997}};
    for (const Case &c : cases)
        EXPECT_EQ(misc_find_nearest_prime(c.n), c.nearest) << c.n;
    // Against a sieve: the answer is prime and nothing strictly nearer is.
    std::vector<bool> composite(5000, false);
    // Multiples below i * i have a smaller factor and are already marked. Entries 0 and 1 stay
    // unmarked, which suits the function's own view of them, though the loop below starts at 4.
    for (size_t i = 2; i < composite.size(); i++)
        for (size_t j = i * i; j < composite.size(); j += i)
            composite[j] = true;
    // Ending at 4000 leaves room in the sieve of 5000 for a prime above n and for the mirrored
    // index n + distance.
    for (uint64_t n = 4; n < 4000; n++) {
        const uint64_t p = misc_find_nearest_prime(n);
        ASSERT_FALSE(composite[p]) << n;
        EXPECT_EQ(misc_is_prime(n), !composite[n]) << n;
        const uint64_t distance = p > n ? p - n : n - p;
        for (uint64_t d = 0; d < distance; d++) {
            EXPECT_TRUE(composite[n + d]) << n;
            EXPECT_TRUE(composite[n - d]) << n;
        }
        if (p < n) {
            EXPECT_TRUE(composite[n + distance]) << n;  // the one above wins a tie
        }
    }
}

TEST(Misc, SmallHelpers) {
    struct Case {
        uint64_t n;
        uint32_t digits;
    };
    const Case cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {9999999999999999999ULL, 19},
                          {10000000000000000000ULL, 20}, {UINT64_MAX, 20}};
    for (const Case &c : cases)
        EXPECT_EQ(misc_decimal_digits(c.n), c.digits) << c.n;
    // Tests both ends of each digit count, 10^(k-1) and 10^k - 1. It stops at 19 digits because n
    // is then 10^19 after the last step, which still fits in 64 bits, while 10^20 would not.
    for (uint64_t n = 1, digits = 1; digits <= 19; n *= 10, digits++) {
        EXPECT_EQ(misc_decimal_digits(n), digits);
        EXPECT_EQ(misc_decimal_digits(n * 10 - 1), digits);
    }

    EXPECT_DOUBLE_EQ(misc_log2(1024.0), 10.0);
    EXPECT_EQ(misc_sign(-5), -1);
    EXPECT_EQ(misc_sign(0), 0);
    EXPECT_EQ(misc_sign(INT32_MIN), -1);
    EXPECT_EQ(misc_sign(7), 1);
    // The first value is chosen for a selector of exactly 1; 0 and 2 both give the second.
    EXPECT_EQ(misc_select(1, 10, 20), 10u);
    EXPECT_EQ(misc_select(2, 10, 20), 20u);
    EXPECT_EQ(misc_select(0, 10, 20), 20u);
}

TEST(Misc, Octal) {
    struct Case {
        std::string bytes;
        uint64_t value;
    };
    // The input is a counted range of bytes, so the "s" suffix in the zero byte case keeps that
    // byte, and it is refused like any other non-digit. 1 followed by 21 sevens is 1 + 21 * 3 = 64
    // one bits, the largest value. UINT64_MAX is also the answer for bad input, so the result
    // alone does not tell the two apart.
    const Case cases[] = {
        {"17", 15},
        {"0000644", 0644},
        {"1777777777777777777777", UINT64_MAX},
        {"2000000000000000000000", UINT64_MAX},  // out of range
        {"", UINT64_MAX},
        {"000000000000000000000001", UINT64_MAX},  // 24 digits
        {"00000000000000000000001", 1},            // 23 digits
        {"18", UINT64_MAX},
        {"12 ", UINT64_MAX},
        {"1\0"s, UINT64_MAX},
        {" 12", 10},  // the standard conversion skips leading white space
    };
    for (const Case &c : cases)
        EXPECT_EQ(misc_octal_to_u64(c.bytes.data(), c.bytes.size()), c.value) << c.bytes;
}

TEST(Misc, ControlCharNames) {
    const char *names[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    for (int c = 0; c < 32; c++)
        EXPECT_STREQ(misc_control_char_name(c), names[c]);
    EXPECT_STREQ(misc_control_char_name(127), "DEL");
    // Codes outside 0 to 31 and 127 give an empty string, not null, and this includes negative
    // ones.
    for (int c : {-1, 32, 65, 126, 128, 255})
        EXPECT_STREQ(misc_control_char_name(c), "") << c;
}

}  // namespace

}  // namespace misc_test
