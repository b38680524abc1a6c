/*
 * Converts between numbers and text and does small integer calculations: sizes and durations with
 * unit suffixes, hexadecimal text and dumps, rounding, primes, octal numbers. The suffix parsers
 * share one path: parse_with_suffix cuts the unit off a rope and parses the rest, then
 * scale_unsigned or scale_signed multiplies with a range check. These parsers and the hex decoders
 * return NULL on success and a message text on failure. The formatting functions print into a
 * caller's buffer, which must hold MISC_BUFFER_SIZE bytes, and return it. Nothing here keeps state
 * between calls.
 */
#include "text/misc.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "files/o_stream.h"
#include "text/rope.h"
#include "text/tl_char.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "misc";

const char *const MISC_SIZE_TOO_LARGE = "Size is too large after applying suffix.";
const char *const MISC_SIZE_TOO_SMALL = "Size is too small after applying suffix.";
const char *const MISC_TIME_TOO_LARGE = "Time is too large after applying suffix.";
const char *const MISC_TIME_TOO_SMALL = "Time is too small after applying suffix.";
const char *const MISC_OUTPUT_TOO_SMALL = "Output buffer too small.";
const char *const MISC_HEX_ODD_LENGTH = "Expecting an even number of hexadecimal digits.";
const char *const MISC_HEX_BAD_DIGIT = "Value must consist only of hexadecimal digits.";

namespace {

constexpr uint64_t KB = 1ULL << 10;
constexpr uint64_t MB = 1ULL << 20;
constexpr uint64_t GB = 1ULL << 30;
constexpr uint64_t TB = 1ULL << 40;
constexpr uint64_t PB = 1ULL << 50;

// The factor must equal 1 << shift: the formatters divide by one or shift by the other, and use
// factor - 1 as a bit mask, which only works for a power of two.
struct Unit {
    uint64_t factor;
    unsigned shift;
    char letter;
};

// Largest first, as the formatting functions choose.
constexpr Unit kSizeUnits[] = {{PB, 50, 'P'}, {TB, 40, 'T'}, {GB, 30, 'G'}, {MB, 20, 'M'}, {KB, 10, 'K'}};

constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kSecondsPerHour = 3600;
constexpr uint64_t kSecondsPerDay = 86400;

// Every value at or above this many units prints in the unit.
constexpr uint64_t kMinimumUnits = 10;

// Source bytes per dump line, so a full line shows 64 hex digits. The digit buffer in
// misc_hex_dump_to is sized from it.
constexpr uwide kDumpChunk = 32;

// True when the rope's bytes end with `suffix`, ignoring ASCII case.
bool ends_with(const rope_t *rope, const char *suffix) {
    const uwide n = strlen(suffix);
    const uwide length = rope_get_length(rope);
    // Must come before the tail pointer is formed, which would otherwise lie in front of the
    // rope's data.
    if (n > length)
        return false;
    const uint8_t *tail = rope_get_data(rope) + length - n;
    for (uwide i = 0; i < n; i++) {
        if (tl_char_to_upper(tail[i]) != tl_char_to_upper(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

// Removes a size suffix from `rope` (at least two characters long) and returns its
// factor, or `default_factor` when none matches.
uint64_t take_size_suffix(rope_t *rope, uint64_t default_factor) {
    struct SizeSuffix {
        const char *one;
        const char *two;
        uint64_t factor;
    };
    static constexpr SizeSuffix kSuffixes[] = {
        {"K", "KB", KB}, {"M", "MB", MB}, {"G", "GB", GB}, {"T", "TB", TB}, {"P", "PB", PB}, {"B", nullptr, 1},
    };
    // A lone letter such as "K" has no number before it, so it stays in place and reaches the
    // number parser.
    if (rope_get_length(rope) < 2)
        return default_factor;
    // The two-letter form is tried first and "B" comes last. "10KB" thus loses two characters and
    // gives factor 1024; testing "B" earlier would leave "10K" behind.
    for (const SizeSuffix &suffix : kSuffixes) {
        const bool two = suffix.two != nullptr && ends_with(rope, suffix.two);
        if (two || ends_with(rope, suffix.one)) {
            rope_truncate(rope, rope_get_length(rope) - (two ? 2 : 1));
            return suffix.factor;
        }
    }
    return default_factor;
}

// The signed range check shared by sizes and durations.
const char *scale_signed(int64_t value, int64_t factor, const char *too_small, const char *too_large, int64_t *out) {
    // Dividing the limits avoids overflowing the product. Division truncates toward zero, which
    // keeps the negative bound exact: with factor 60 the lowest value accepted is
    // -153722867280912930, whose product still fits. The factor must be positive.
    if (value < INT64_MIN / factor)
        return too_small;
    if (value > INT64_MAX / factor)
        return too_large;
    *out = value * factor;
    return nullptr;
}

// Exact integer square root (the double estimate corrected both ways).
uint64_t isqrt(uint64_t n) {
    // A double holds 53 bits, so for large n the estimate can be off in either direction; the two
    // loops below settle it.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    // The UINT32_MAX test comes first so that r * r cannot overflow. For n = 2^64 - 1 the estimate
    // rounds to 2^32 and is brought down to 2^32 - 1.
    while (r > 0 && (r > UINT32_MAX || r * r > n))
        r--;
    while (r < UINT32_MAX && (r + 1) * (r + 1) <= n)
        r++;
    return r;
}

// True when no odd d with 3 <= d <= isqrt(n) divides n.
bool no_odd_divisor(uint64_t n) {
    // Even divisors are not looked for, so the caller must have ruled out even n.
    const uint64_t root = isqrt(n);
    for (uint64_t d = 3; d <= root; d += 2) {
        if (n % d == 0)
            return false;
    }
    return true;
}

// Reports a zero divisor and also returns the result, so that callers can leave with 0 instead of
// dividing if the assertion returns.
bool nonzero_divisor(uint64_t b) {
    TL_ASSERT(b != 0, "Divisor is 0.");
    return b != 0;
}

}  // namespace

// ---- Sizes and durations --------------------------------------------------

void misc_time_suffix_factor(rope_t *rope, uint64_t *factor) {
    struct TimeSuffix {
        const char *text;
        uint64_t factor;
    };
    // "s" first: a plural such as "mins" loses only its last letter.
    static constexpr TimeSuffix kSuffixes[] = {
        {"s", 1},
        {"sec", 1},
        {"m", kSecondsPerMinute},
        {"min", kSecondsPerMinute},
        {"h", kSecondsPerHour},
        {"hr", kSecondsPerHour},
        {"d", kSecondsPerDay},
        {"day", kSecondsPerDay},
    };
    *factor = 1;
    // A text of one character is left whole with factor 1, as it cannot hold both a digit and a
    // unit.
    if (rope_get_length(rope) < 2)
        return;
    for (const TimeSuffix &suffix : kSuffixes) {
        // Case is ignored, so "5M" means five minutes here but five megabytes in misc_parse_size.
        if (ends_with(rope, suffix.text)) {
            rope_truncate(rope, rope_get_length(rope) - strlen(suffix.text));
            *factor = suffix.factor;
            return;
        }
    }
}

namespace {

// Two overloads, so that parse_with_suffix picks the unsigned or signed parser from the type of
// its value argument.
const char *parse_integer(const char *text, uint64_t *value) { return tl_string_to_u64(text, value); }
const char *parse_integer(const char *text, int64_t *value) { return tl_string_to_i64(text, value); }

uint64_t time_factor(rope_t *rope) {
    uint64_t factor = 1;
    misc_time_suffix_factor(rope, &factor);
    return factor;
}

// Strips the unit suffix of `text` (`take_factor` says which and what it is worth)
// and parses the number before it; NULL or the parser's message.
template <typename Int, typename TakeFactor>
const char *parse_with_suffix(const char *text, TakeFactor take_factor, Int *value, uint64_t *factor) {
    // The suffix is cut from this rope, not from the caller's text. It has to go before the number
    // is parsed, since the parser sees whatever is left.
    rope_t rope;
    rope_init_string(&rope, text);
    *factor = take_factor(&rope);
    const char *message = parse_integer(rope_get_string(&rope), value);
    // The message is returned after the rope is gone, so a parser used here must not return a
    // pointer into the text it was given.
    rope_fini(&rope);
    return message;
}

// The limit is divided instead of multiplying first, so the product cannot wrap. The factor must
// not be 0, which is why misc_parse_size refuses a zero default unit.
const char *scale_unsigned(uint64_t value, uint64_t factor, const char *too_large, uint64_t *out) {
    if (value > UINT64_MAX / factor)
        return too_large;
    *out = value * factor;
    return nullptr;
}

}  // namespace

const char *misc_parse_size(const char *text, uint64_t default_unit, uint64_t *out) {
    *out = 0;
    TL_ASSERT(default_unit != 0, "Default unit is 0.");
    if (default_unit == 0)
        return TL_STRING_BAD_DECIMAL;
    uint64_t value = 0;
    uint64_t factor = 1;
    // The default unit applies only when no suffix is found: with a default of 1024, "4" gives
    // 4096 but "4B" gives 4.
    auto size_factor = [default_unit](rope_t *rope) { return take_size_suffix(rope, default_unit); };
    // A return here or from the range check leaves the output at the 0 stored on entry.
    if (const char *message = parse_with_suffix(text, size_factor, &value, &factor))
        return message;
    return scale_unsigned(value, factor, MISC_SIZE_TOO_LARGE, out);
}

const char *misc_parse_size_signed(const char *text, int64_t *out) {
    *out = 0;
    int64_t value = 0;
    uint64_t factor = 1;
    auto size_factor = [](rope_t *rope) { return take_size_suffix(rope, 1); };
    if (const char *message = parse_with_suffix(text, size_factor, &value, &factor))
        return message;
    // The cast cannot change the value, as the largest suffix factor is 2^50.
    return scale_signed(value, static_cast<int64_t>(factor), MISC_SIZE_TOO_SMALL, MISC_SIZE_TOO_LARGE, out);
}

const char *misc_parse_time(const char *text, uint64_t *out) {
    *out = 0;
    uint64_t value = 0;
    uint64_t factor = 1;
    if (const char *message = parse_with_suffix(text, time_factor, &value, &factor))
        return message;
    return scale_unsigned(value, factor, MISC_TIME_TOO_LARGE, out);
}

const char *misc_parse_time_signed(const char *text, int64_t *out) {
    *out = 0;
    int64_t value = 0;
    uint64_t factor = 1;
    if (const char *message = parse_with_suffix(text, time_factor, &value, &factor))
        return message;
    return scale_signed(value, static_cast<int64_t>(factor), MISC_TIME_TOO_SMALL, MISC_TIME_TOO_LARGE, out);
}

char *misc_format_size(uint64_t bytes, char *buffer) {
    for (const Unit &unit : kSizeUnits) {
        // Picks the largest unit that still gives at least 10, so two digits or more remain after
        // truncation: 10240 prints "10K", 20000 prints "19K", and 10239 stays "10239 bytes".
        if (bytes / unit.factor >= kMinimumUnits) {
            snprintf(buffer, MISC_BUFFER_SIZE, "%llu%c", static_cast<unsigned long long>(bytes / unit.factor),
                     unit.letter);
            return buffer;
        }
    }
    snprintf(buffer, MISC_BUFFER_SIZE, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buffer;
}

char *misc_format_size_approx(int64_t bytes, char *buffer) {
    for (const Unit &unit : kSizeUnits) {
        // Negative values must be kept out before the cast, which would make them huge. They print
        // as plain bytes, such as "-20480 bytes".
        if (bytes >= 0 && static_cast<uint64_t>(bytes) / unit.factor >= kMinimumUnits) {
            snprintf(buffer, MISC_BUFFER_SIZE, "%lld%c", static_cast<long long>(bytes >> unit.shift), unit.letter);
            return buffer;
        }
    }
    snprintf(buffer, MISC_BUFFER_SIZE, "%lld bytes", static_cast<long long>(bytes));
    return buffer;
}

rope_t *misc_size_to_rope(uint64_t bytes) {
    char buffer[MISC_BUFFER_SIZE];
    // Below 10240 the bare number is used, without the " bytes" that misc_format_size would add.
    if (bytes < kMinimumUnits * KB)
        return rope_create(tl_string_from_u64(bytes, buffer));
    return rope_create(misc_format_size(bytes, buffer));
}

char *misc_format_exact_size(uint64_t bytes, char *buffer) {
    if (bytes != 0) {
        for (const Unit &unit : kSizeUnits) {
            // The mask is zero only for a whole multiple, so nothing is rounded: 3145728 prints
            // "3M" while 1536 prints "1536". Zero would match the first unit, hence the test
            // above.
            if ((bytes & (unit.factor - 1)) == 0) {
                snprintf(buffer, MISC_BUFFER_SIZE, "%llu%c", static_cast<unsigned long long>(bytes >> unit.shift),
                         unit.letter);
                return buffer;
            }
        }
    }
    snprintf(buffer, MISC_BUFFER_SIZE, "%llu", static_cast<unsigned long long>(bytes));
    return buffer;
}

char *misc_format_exact_size_signed(int64_t bytes, char *buffer) {
    if (bytes != 0) {
        for (const Unit &unit : kSizeUnits) {
            // The low bits of the two's complement value decide; the division is exact.
            if ((static_cast<uint64_t>(bytes) & (unit.factor - 1)) == 0) {
                // Divides by a signed factor to keep the sign: -2048 prints "-2K".
                snprintf(buffer, MISC_BUFFER_SIZE, "%lld%c",
                         static_cast<long long>(bytes / static_cast<int64_t>(unit.factor)), unit.letter);
                return buffer;
            }
        }
    }
    snprintf(buffer, MISC_BUFFER_SIZE, "%lld", static_cast<long long>(bytes));
    return buffer;
}

char *misc_format_time(uint64_t seconds, char *buffer) {
    const auto print = [&](uint64_t value, char letter) {
        snprintf(buffer, MISC_BUFFER_SIZE, "%llu%c", static_cast<unsigned long long>(value), letter);
    };
    // The largest unit that divides evenly wins: 7200 prints "2h", 5400 prints "90m" and 61 prints
    // "61s". Zero is a multiple of everything, so it is sent on to print "0s".
    if (seconds != 0 && seconds % kSecondsPerDay == 0)
        print(seconds / kSecondsPerDay, 'd');
    else if (seconds != 0 && seconds % kSecondsPerHour == 0)
        print(seconds / kSecondsPerHour, 'h');
    else if (seconds != 0 && seconds % kSecondsPerMinute == 0)
        print(seconds / kSecondsPerMinute, 'm');
    else
        print(seconds, 's');
    return buffer;
}

char *misc_format_time_signed(int64_t seconds, char *buffer) {
    const auto print = [&](int64_t value, char letter) {
        snprintf(buffer, MISC_BUFFER_SIZE, "%lld%c", static_cast<long long>(value), letter);
    };
    // The cast matters: with an unsigned unit, a negative duration would be converted to a huge
    // unsigned number before the remainder is taken. As written, -7200 is a multiple of 3600 and
    // prints "-2h".
    const auto divides = [&](uint64_t unit) { return seconds != 0 && seconds % static_cast<int64_t>(unit) == 0; };
    if (divides(kSecondsPerDay))
        print(seconds / static_cast<int64_t>(kSecondsPerDay), 'd');
    else if (divides(kSecondsPerHour))
        print(seconds / static_cast<int64_t>(kSecondsPerHour), 'h');
    else if (divides(kSecondsPerMinute))
        print(seconds / static_cast<int64_t>(kSecondsPerMinute), 'm');
    else
        print(seconds, 's');
    return buffer;
}

// ---- Hexadecimal text -----------------------------------------------------

void misc_bintohex_buffer(const void *bytes, uwide count, char *buffer, uwide buffer_length) {
    // Halving the buffer length avoids overflowing 2 * count. The function writes no NUL, so a
    // caller wanting a string needs one more byte and must end it itself.
    if (count > buffer_length / 2) {
        TL_FAIL("Output buffer too short.");
        return;
    }
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    for (uwide i = 0; i < count; i++) {
        buffer[2 * i] = tl_char_from_hex_value(in[i] >> 4, true);
        buffer[2 * i + 1] = tl_char_from_hex_value(in[i] & 0x0F, true);
    }
}

const char *misc_hextobin_buffer(const char *text, uwide text_length, void *buffer, uwide buffer_length) {
    if (buffer_length < text_length / 2)
        return MISC_OUTPUT_TOO_SMALL;
    if (text_length % 2 != 0)
        return MISC_HEX_ODD_LENGTH;
    // The whole text is checked before the first byte is written, so a failure leaves the buffer
    // as it was.
    for (uwide i = 0; i < text_length; i++) {
        if (!tl_char_is_hex_digit(static_cast<unsigned char>(text[i]), TL_HEX_ANY_CASE))
            return MISC_HEX_BAD_DIGIT;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    // Byte i is stored after digits 2i and 2i + 1 are read, and later reads lie further on, so
    // decoding in place over the text works.
    for (uwide i = 0; i < text_length / 2; i++) {
        const int high = tl_char_hex_value(static_cast<unsigned char>(text[2 * i]));
        const int low = tl_char_hex_value(static_cast<unsigned char>(text[2 * i + 1]));
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return nullptr;
}

void misc_bintohex(const void *bytes, uwide count, rope_t *rope) {
    // Resizing the rope would move source bytes that lie in its own buffer.
    const uintptr_t source = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t start = reinterpret_cast<uintptr_t>(rope_get_data(rope));
    if (count > 0 && source >= start && source < start + rope_get_length(rope)) {
        // The copy lies outside the target rope, so the nested call takes the direct path below
        // and the recursion ends after one level.
        rope_t *copy = rope_create_bytes(bytes, count);
        misc_bintohex(rope_get_data(copy), count, rope);
        rope_destroy(copy);
        return;
    }
    rope_set_length(rope, 2 * count);
    misc_bintohex_buffer(bytes, count, rope_get_string(rope), 2 * count);
}

const char *misc_hextobin(const char *text, uwide text_length, rope_t *rope) {
    if (!rope_is_empty(rope)) {
        TL_FAIL("misc_hextobin: Argument rope is not empty.");
        return MISC_OUTPUT_TOO_SMALL;
    }
    // An odd length is halved downwards here, which passes the size test in misc_hextobin_buffer;
    // the odd-length test then reports it and the rope is cleared again.
    rope_set_length(rope, text_length / 2);
    const char *message = misc_hextobin_buffer(text, text_length, rope_get_data(rope), rope_get_length(rope));
    if (message != nullptr)
        rope_clear(rope);
    return message;
}

void misc_hex_dump_to(misc_write_t write, void *context, const char *prefix, uint64_t offset, const void *bytes,
                      uwide count) {
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    if (prefix == nullptr)  // "%s" of NULL is undefined
        prefix = "";
    char hex[2 * kDumpChunk + 1];
    rope_t line;
    rope_init_string(&line, nullptr);
    while (count > 0) {
        const uwide chunk = count < kDumpChunk ? count : kDumpChunk;
        // The buffer size passed is 65, whose half is 32, so a full chunk just fits and the NUL
        // stored next has its own byte.
        misc_bintohex_buffer(in, chunk, hex, sizeof(hex));
        hex[2 * chunk] = '\0';
        rope_printf(&line, "%s  %08llx  %s\n", prefix, static_cast<unsigned long long>(offset), hex);
        write(context, rope_get_data(&line), rope_get_length(&line));
        in += chunk;
        count -= chunk;
        // The offset only labels lines and never indexes the data, so a dump may start at whatever
        // number suits the reader.
        offset += chunk;
    }
    rope_fini(&line);
    // Closes the dump with an empty line; with count 0 this newline is the only output.
    write(context, "\n", 1);
}

void misc_hex_dump(o_stream_t *stream, const char *prefix, uint64_t offset, const void *bytes, uwide count) {
    const misc_write_t write = [](void *context, const void *data, uint64_t length) {
        o_stream_write(static_cast<o_stream_t *>(context), data, length);
    };
    misc_hex_dump_to(write, stream, prefix, offset, bytes, count);
}

// ---- Arithmetic -----------------------------------------------------------

uint64_t calcpad(uint64_t a, uint64_t b) {
    // With a = 10 and b = 4, the formula below gives (4 - 2) % 4 = 2. The outer remainder matters
    // for multiples: a = 8 gives 4 % 4 = 0, not a full extra block.
    if (b == 0) {
        TL_FAIL("misc.calcpad: Arg.");
        return 0;
    }
    // (b - a mod b) mod b: the same pad as b - ((a + b - 1) mod b) - 1 without
    // overflowing for a near 2^64.
    const uint64_t pad = (b - a % b) % b;
    TL_ASSERT(pad < b, "misc.calcpad: Pad.");
    TL_ASSERT((a + pad) % b == 0, "misc.calcpad: Result.");
    return pad;
}

uint64_t misc_divide_round_up(uint64_t a, uint64_t b) {
    if (!nonzero_divisor(b))
        return 0;
    // Adding one for a remainder avoids the sum a + b - 1, which could wrap. Example: 7 / 3 gives
    // 2 + 1 = 3.
    return a / b + (a % b != 0 ? 1 : 0);
}

uint64_t misc_round_down(uint64_t a, uint64_t b) {
    if (!nonzero_divisor(b))
        return 0;
    const uint64_t result = a - a % b;
    TL_ASSERT(result <= a, "Number larger than expected.");
    TL_ASSERT(result % b == 0, "Number has not been rounded.");
    return result;
}

uint64_t misc_round_up(uint64_t a, uint64_t b) {
    if (!nonzero_divisor(b))
        return 0;
    const uint64_t pad = (b - a % b) % b;
    const uint64_t result = a + pad;  // wraps past 2^64 - 1, which the check reports
    // Needed besides the remainder check: a = 2^64 - 1 with b = 8 has pad 1 and wraps to 0, which
    // is a multiple of 8 and would pass the second check alone.
    TL_ASSERT(result >= a, "Number smaller than expected.");
    TL_ASSERT(result % b == 0, "Number has not been rounded.");
    return result;
}

bool misc_in_circular_range(uint64_t a, uint64_t low, uint64_t high) {
    // The range wraps past the top of the number space, both ends included: low = 250, high = 5
    // accepts 252 and 3 but not 100.
    if (high < low)
        return a >= low || a <= high;
    return a >= low && a <= high;
}

// The size_t forms go through the 64-bit functions, so they share their assertions and their
// result of 0 for a zero divisor.
size_t calcpad_size(size_t a, size_t b) { return static_cast<size_t>(calcpad(a, b)); }
size_t misc_divide_round_up_size(size_t a, size_t b) { return static_cast<size_t>(misc_divide_round_up(a, b)); }
size_t misc_round_down_size(size_t a, size_t b) { return static_cast<size_t>(misc_round_down(a, b)); }
size_t misc_round_up_size(size_t a, size_t b) { return static_cast<size_t>(misc_round_up(a, b)); }
bool misc_in_circular_range_size(size_t a, size_t low, size_t high) { return misc_in_circular_range(a, low, high); }

bool misc_in_doubling_series(uint64_t start, uint64_t bound, uint64_t value) {
    // Doubling 0 stays at 0 and would never pass the bound, so the loop below would not end.
    if (start == 0)
        return false;
    for (uint64_t x = start; x <= bound; x *= 2) {
        if (x == value)
            return true;
        // Stops before the doubling would wrap, which could otherwise bring x back under a large
        // bound. Example series: start 3 and bound 20 visit 3, 6 and 12.
        if (x > UINT64_MAX / 2)
            return false;
    }
    return false;
}

bool misc_is_prime(uint64_t n) {
    if (n < 4)
        return true;
    if (n % 2 == 0)
        return false;
    // Evenness is ruled out above, as no_odd_divisor requires. The cost grows with the square
    // root: a prime near 2^64 takes about 2^31 divisions.
    return no_odd_divisor(n);
}

uint64_t misc_find_nearest_prime(uint64_t n) {
    if (misc_is_prime(n))
        return n;
    for (uint64_t i = 1; i < n; i++) {
        // Skips the upper candidate once n + i would wrap; the search below n goes on.
        if (i <= UINT64_MAX - n) {
            const uint64_t above = n + i;
            // The upper candidate is tested first, so a tie goes upwards: 9 gives 11, although 7
            // is equally near.
            if (above % 2 == 1 && no_odd_divisor(above))
                return above;
        }
        const uint64_t below = n - i;
        if (below < 4)
            return below;
        if (below % 2 == 1 && no_odd_divisor(below))
            return below;
    }
    TL_FAIL("misc_find_nearest_prime: Can't find nearest prime.");
    return n;
}

uint32_t misc_decimal_digits(uint64_t n) {
    uint64_t power = 10;
    for (uint32_t digits = 1; digits < 20; digits++) {
        if (n < power)
            return digits;
        // Here power is 10 to the digits. The last pass multiplies 10^19 beyond 64 bits, but the
        // loop ends before that wrapped value is compared.
        power *= 10;
    }
    return 20;
}

// A quotient of two rounded logarithms, so compare the result with a tolerance instead of
// expecting exact integers.
double misc_log2(double x) { return std::log(x) / std::log(2.0); }

int misc_sign(int32_t n) { return n > 0 ? 1 : (n < 0 ? -1 : 0); }

uint64_t misc_select(uint64_t selector, uint64_t a, uint64_t b) { return selector == 1 ? a : b; }

uint64_t misc_octal_to_u64(const char *bytes, uwide length) {
    constexpr uwide kMaxDigits = 23;
    // Bounds the copy into the local buffer, which exists because the input need not end in NUL
    // while strtoull needs one.
    if (length < 1 || length > kMaxDigits)
        return UINT64_MAX;
    char text[kMaxDigits + 1];
    memcpy(text, bytes, length);
    text[length] = '\0';
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 8);
    // The end pointer must reach the given length, so an 8, a letter or an embedded NUL rejects
    // the whole text. Overflow shows up in errno, which is why it is cleared before the call.
    if (errno != 0 || end != text + length)
        return UINT64_MAX;
    return value;
}

const char *misc_control_char_name(int code) {
    static constexpr const char *kNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
    };
    // The lower bound matters because the code is a signed int; negative codes fall through to the
    // empty name.
    if (code >= 0 && code < 32)
        return kNames[code];
    if (code == 127)
        return "DEL";
    return "";
}
