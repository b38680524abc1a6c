#include "chunking/pf_flex5.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "base/tl_cpu_features.h"
#include "chunking/chunklet_parser.h"
#include "chunking_test_support.h"
#include "support/assert_capture.h"

namespace pf_flex5_test {

namespace {

using chunking_test::cut_all;
using chunking_test::make_parser;
using chunking_test::random_bytes;
using chunking_test::Rng;

constexpr chunklet_parse_function RUNNABLE_VARIANTS[] = {pf_flex5_ck, pf_flex5_01, pf_flex5_02};

struct Lengths {
    uint64_t minimum, expected, maximum;
};

pf_flex5_state_t *state_of(chunklet_parser_t *parser) { return static_cast<pf_flex5_state_t *>(parser->state); }

pf_flex5_state_t *derived(chunklet_parser_t *parser) {
    pf_flex5_derive(state_of(parser));
    return state_of(parser);
}

// The parse written from its definition: every position tested on its own, the
// rolling value summed afresh and the CRC taken from zlib.
uint64_t reference_parse(const uint8_t *data, uint64_t n, uint64_t minimum, uint64_t maximum, uint64_t modulus,
                         uint64_t divisor) {
    if (n <= minimum)
        return n;
    uint64_t end = std::min(n, maximum);
    for (uint64_t q = minimum; q < end; ++q) {
        uint32_t v = 0;
        for (uint64_t j = 1; j <= 16; ++j)
            v += static_cast<uint32_t>(data[q - j]) << (j - 1);
        if ((v & 0xFFFF) % modulus != 1)
            continue;
        if (divisor < 2 || crc32(0, data + q - 16, 16) % divisor == 1)
            return q;
    }
    return end;
}

TEST(PfFlex5Test, DerivedModulusDivisorAndTable) {
    struct Case {
        Lengths lengths;
        uint64_t modulus, divisor;
    };
    const Case cases[] = {
        {{512, 2048, 8192}, 1549, 1},
        {{8192, 16384, 32768}, 2903, 3},
        {{1024, 4096, 16384}, 3089, 1},
    };
    for (const Case &c : cases) {
        chunklet_parser_t *parser =
            make_parser(pf_flex5_02, c.lengths.minimum, c.lengths.expected, c.lengths.maximum);
        EXPECT_FALSE(state_of(parser)->derived_valid);
        pf_flex5_state_t *state = derived(parser);
        EXPECT_TRUE(state->derived_valid);
        EXPECT_EQ(state->modulus, c.modulus);
        EXPECT_EQ(state->divisor, c.divisor);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(state->table) % PF_FLEX5_TABLE_SIZE, 0u);
        for (uwide i = 0; i < PF_FLEX5_TABLE_SIZE; ++i)
            ASSERT_EQ(state->table[i], i % c.modulus == 1 ? 1 : 0) << i;
        chunklet_parser_destroy(parser);
    }
    chunklet_parser_t *parser = chunklet_parser_create(pf_flex5_01);  // the defaults
    pf_flex5_state_t *state = derived(parser);
    EXPECT_EQ(state->table[1], 1);
    EXPECT_EQ(state->table[1550], 1);
    EXPECT_EQ(state->table[3099], 1);
    EXPECT_EQ(state->table[1549], 0);
    // A set makes the derived values stale; the next parse derives them again.
    chunklet_parser_set_maximum(parser, 16384);
    EXPECT_FALSE(state->derived_valid);
    std::vector<uint8_t> data = random_bytes(1000, 1);
    chunklet_parser_parse(parser, data.data(), data.size());
    EXPECT_TRUE(state->derived_valid);
    chunklet_parser_destroy(parser);
}

TEST(PfFlex5Test, UnusableLengthsAreFatalAtDerivation) {
    struct Case {
        Lengths lengths;
        const char *message;
    };
    const Case cases[] = {
        {{63, 2048, 8192}, "Min."},
        {{16, 2048, 8192}, "Min."},
        {{512, 2048, 20971521}, "Max."},
        {{8192, 8192, 8192}, "MM."},
        {{9000, 2048, 8192}, "MM."},
    };
    for (const Case &c : cases) {
        chunklet_parser_t *parser =
            make_parser(pf_flex5_02, c.lengths.minimum, c.lengths.expected, c.lengths.maximum);
        EXPECT_ASSERTION(pf_flex5_derive(state_of(parser)), c.message) << c.lengths.minimum;
        chunklet_parser_destroy(parser);
    }
    // The limits themselves are usable.
    chunklet_parser_t *parser = make_parser(pf_flex5_02, 64, 1024 * 1024, 20971520);
    EXPECT_TRUE(derived(parser)->derived_valid);
    chunklet_parser_destroy(parser);
}

TEST(PfFlex5Test, DegenerateExpectedLengthsStillDerive) {
    // Expected lengths the solver has no root for give tiny primes; the divisor
    // formula would reach 0 and the table modulus 0 (no position marked).
    for (uint64_t expected : {0, 2, 3, 512, 100}) {
        chunklet_parser_t *parser = make_parser(pf_flex5_02, 512, expected, 8192);
        pf_flex5_state_t *state = derived(parser);
        EXPECT_GE(state->divisor, 1u) << expected;
        std::vector<uint8_t> data = random_bytes(20000, expected);
        uint64_t length = chunklet_parser_parse(parser, data.data(), data.size());
        EXPECT_GE(length, 512u);
        EXPECT_LE(length, 8192u);
        chunklet_parser_destroy(parser);
    }
}

TEST(PfFlex5Test, RollingValue) {
    std::vector<uint8_t> data = random_bytes(64, 9);
    for (uwide p = 16; p <= data.size(); ++p) {
        uint32_t sum = 0;
        for (uwide j = 1; j <= 16; ++j)
            sum += static_cast<uint32_t>(data[p - j]) << (j - 1);
        EXPECT_EQ(pf_flex5_rolling_value(data.data(), p), sum & 0xFFFF) << p;
    }
}

// Every variant against the reference, over unaligned starts and every remainder
// length from the minimum to past a whole scan of aligned words.
TEST(PfFlex5Test, VariantsMatchTheReferenceOnUnalignedStartsAndShortTails) {
    const Lengths lengths_set[] = {{64, 128, 1024}, {512, 2048, 8192}, {8192, 16384, 32768}, {64, 80, 200}};
    for (const Lengths &l : lengths_set) {
        std::vector<uint8_t> source = random_bytes(3 * l.maximum + 64, l.expected);
        for (chunklet_parse_function variant : RUNNABLE_VARIANTS) {
            chunklet_parser_t *parser = make_parser(variant, l.minimum, l.expected, l.maximum);
            pf_flex5_state_t *state = derived(parser);
            std::vector<uint8_t> buffer(source.size() + 8);
            for (uwide offset = 0; offset < 4; ++offset) {
                uint8_t *data = buffer.data() + offset;
                memcpy(data, source.data(), source.size());
                // Every start of the first 40 bytes, every n from the minimum to 60 past it.
                for (uwide start = 0; start < 40; ++start)
                    for (uint64_t n = l.minimum; n < l.minimum + 60; ++n)
                        ASSERT_EQ(chunklet_parser_parse(parser, data + start, n),
                                  reference_parse(data + start, n, l.minimum, l.maximum, state->modulus,
                                                  state->divisor))
                            << chunklet_parser_version_name(parser) << " offset " << offset << " start " << start
                            << " n " << n;
                // Whole walks over the buffer.
                uint64_t at = 0;
                while (at < source.size()) {
                    uint64_t n = source.size() - at;
                    uint64_t length = chunklet_parser_parse(parser, data + at, n);
                    ASSERT_EQ(length,
                              reference_parse(data + at, n, l.minimum, l.maximum, state->modulus, state->divisor));
                    at += length;
                }
            }
            chunklet_parser_destroy(parser);
        }
    }
}

TEST(PfFlex5Test, VariantsCutIdenticallyOnRandomData) {
    const Lengths lengths_set[] = {{512, 2048, 8192}, {8192, 16384, 32768}, {1024, 4096, 16384}};
    std::vector<uint8_t> source = random_bytes(4 << 20, 77);
    for (const Lengths &l : lengths_set) {
        std::vector<std::vector<uint64_t>> cuts;
        for (chunklet_parse_function variant : RUNNABLE_VARIANTS) {
            chunklet_parser_t *parser = make_parser(variant, l.minimum, l.expected, l.maximum);
            cuts.push_back(cut_all(parser, source.data() + 1, source.size() - 1));  // an unaligned start
            chunklet_parser_destroy(parser);
        }
        uint64_t total = 0;
        for (uint64_t length : cuts[0])
            total += length;
        EXPECT_EQ(total, source.size() - 1);
        EXPECT_GT(cuts[0].size(), source.size() / l.maximum);
        EXPECT_EQ(cuts[1], cuts[0]) << l.expected;
        EXPECT_EQ(cuts[2], cuts[0]) << l.expected;
    }
}

// The first-stage scan by every path against the table looked up at each position
// on its own, for moduli from the smallest to the cap: among them divisors of 0xFFFF,
// where a rolling value of 0 must not pass for 1 modulo them, and 2, which only the
// portable scan takes. Each path runs where the processor has it. The data mixes random bytes with runs of zeros and of 0xFF.
TEST(PfFlex5Test, EveryScanPathFindsTheCandidatesOfTheTable) {
    std::vector<uint8_t> data = random_bytes(64 << 10, 48);
    std::fill(data.begin() + 5000, data.begin() + 9000, 0);
    std::fill(data.begin() + 20000, data.begin() + 23000, 0xFF);
    const uint32_t paths[] = {0, TL_CPU_FEATURE_AVX2, TL_CPU_FEATURE_AVX512};
    chunklet_parser_t *parser = make_parser(pf_flex5_02, 64, 2048, 65536);
    pf_flex5_state_t *state = derived(parser);
    Rng rng(7);
    for (uint64_t modulus : {2ull, 3ull, 5ull, 17ull, 257ull, 1021ull, 4093ull, 4095ull}) {
        state->modulus = modulus;
        for (uwide i = 0; i < PF_FLEX5_TABLE_SIZE; ++i)
            state->table[i] = i % modulus == 1 ? 1 : 0;
        auto reference = [&](uwide p, uwide end) {
            while (p < end && state->table[pf_flex5_rolling_value(data.data(), p)] == 0)
                ++p;
            return p;
        };
        auto check = [&](uwide p, uwide end) {
            const uwide expected = reference(p, end);
            for (uint32_t path : paths) {
                if ((tl_cpu_features_wide() & path) != path)
                    continue;
                ASSERT_EQ(pf_flex5_scan_for(path, state, data.data(), p, end), expected)
                    << "modulus " << modulus << " path " << path << " p " << p << " end " << end;
            }
        };
        // Every start of 40 and every length to past two vectors, then random ranges.
        for (uwide p = 64; p < 104; ++p)
            for (uwide n = 0; n < 70; ++n)
                check(p, p + n);
        for (int k = 0; k < 400; ++k) {
            const uwide p = 64 + rng.next() % (data.size() - 64);
            check(p, p + rng.next() % (std::min<uwide>(data.size() - p, 20000) + 1));
        }
    }
    chunklet_parser_destroy(parser);
}

TEST(PfFlex5Test, InputsAtTheMinimum) {
    for (const Lengths &l : {Lengths{512, 2048, 8192}, Lengths{8192, 16384, 32768}}) {
        chunklet_parser_t *parser = make_parser(pf_flex5_02, l.minimum, l.expected, l.maximum);
        pf_flex5_state_t *state = derived(parser);
        Rng rng(l.minimum);
        std::vector<uint8_t> data(l.minimum + 1);
        int passing = 0;
        for (int trial = 0; trial < 20000; ++trial) {
            rng.fill(data.data(), data.size());
            EXPECT_EQ(chunklet_parser_parse(parser, data.data(), l.minimum), l.minimum);
            EXPECT_EQ(chunklet_parser_parse(parser, data.data(), l.minimum - 1), l.minimum - 1);
            uint64_t v = pf_flex5_rolling_value(data.data(), l.minimum);
            bool passes = v % state->modulus == 1 &&
                          (state->divisor < 2 || crc32(0, data.data() + l.minimum - 16, 16) % state->divisor == 1);
            passing += passes;
            ASSERT_EQ(chunklet_parser_parse(parser, data.data(), l.minimum + 1),
                      passes ? l.minimum : l.minimum + 1);
        }
        EXPECT_GT(passing, 0);  // both outcomes were seen
        chunklet_parser_destroy(parser);
    }
}

TEST(PfFlex5Test, RepeatedByteCutsAtMinimumOrMaximum) {
    std::vector<uint8_t> data(100 * 1024);
    // With 64/215/8192 (stage-1 modulus 151) the bytes 1 and 152 pass; with the
    // other two no byte value does.
    for (const Lengths &l : {Lengths{512, 2048, 8192}, Lengths{8192, 16384, 32768}, Lengths{64, 215, 8192}}) {
        chunklet_parser_t *parser = make_parser(pf_flex5_02, l.minimum, l.expected, l.maximum);
        pf_flex5_state_t *state = derived(parser);
        int at_minimum = 0;
        for (int byte = 0; byte < 256; ++byte) {
            std::fill(data.begin(), data.end(), static_cast<uint8_t>(byte));
            bool passes = pf_flex5_rolling_value(data.data(), 16) % state->modulus == 1 &&
                          (state->divisor < 2 || crc32(0, data.data(), 16) % state->divisor == 1);
            at_minimum += passes;
            ASSERT_EQ(chunklet_parser_parse(parser, data.data(), data.size()), passes ? l.minimum : l.maximum)
                << byte;
        }
        EXPECT_EQ(at_minimum, l.minimum == 64 ? 2 : 0);
        chunklet_parser_destroy(parser);
    }
}

// Content-defined chunking: bytes inserted early change only the chunklets near
// the insertion; every boundary before it and all but a few after it stay.
TEST(PfFlex5Test, InsertionChangesOnlyNearbyChunklets) {
    const uint64_t inserted_at = 1000003;
    const uwide inserted = 100;
    std::vector<uint8_t> original = random_bytes(16 << 20, 4242);
    std::vector<uint8_t> edited(original.begin(), original.begin() + inserted_at);
    std::vector<uint8_t> insertion = random_bytes(inserted, 17);
    edited.insert(edited.end(), insertion.begin(), insertion.end());
    edited.insert(edited.end(), original.begin() + inserted_at, original.end());

    chunklet_parser_t *parser = make_parser(chunklet_parser_find_by_id(5), 8192, 16384, 32768);
    auto boundaries = [&](const std::vector<uint8_t> &data) {
        std::vector<uint64_t> ends;
        uint64_t at = 0;
        for (uint64_t length : cut_all(parser, data.data(), data.size()))
            ends.push_back(at += length);
        return ends;
    };
    std::vector<uint64_t> before = boundaries(original);
    std::vector<uint64_t> after = boundaries(edited);
    chunklet_parser_destroy(parser);

    std::set<std::pair<uint64_t, uint64_t>> old_chunklets;  // (start, end) in original offsets
    for (uwide i = 0; i < before.size(); ++i)
        old_chunklets.emplace(i == 0 ? 0 : before[i - 1], before[i]);
    uwide changed = 0;
    for (uwide i = 0; i < after.size(); ++i) {
        uint64_t start = i == 0 ? 0 : after[i - 1];
        uint64_t end = after[i];
        if (end <= inserted_at) {
            EXPECT_EQ(end, before[i]);  // untouched prefix
            continue;
        }
        // Map back to original offsets; a chunklet spanning the insertion is new.
        bool spans = start < inserted_at + inserted;
        if (spans || !old_chunklets.count({start - inserted, end - inserted}))
            ++changed;
    }
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 3u);
    EXPECT_NEAR(static_cast<double>(after.size()), static_cast<double>(before.size()), 2.0);
}

// The mean chunklet length with 8192/16384/32768 over 256 MiB of random bytes,
// parsed as a stream through a 4 MiB window.
TEST(PfFlex5Test, MeanLengthOnRandomDataIsNearExpected) {
    const Lengths l{8192, 16384, 32768};
    const uint64_t total = 256ull << 20;
    const uwide window = 4 << 20;
    chunklet_parser_t *parser = make_parser(chunklet_parser_find_by_id(5), l.minimum, l.expected, l.maximum);
    pf_flex5_state_t *state = derived(parser);
    Rng rng(20240611);
    std::vector<uint8_t> buffer(window);
    uint64_t generated = 0;
    uwide held = 0;
    double count = 0, sum = 0, sum_squares = 0;
    for (;;) {
        uwide fresh = static_cast<uwide>(std::min<uint64_t>(window - held, total - generated));
        rng.fill(buffer.data() + held, fresh);
        held += fresh;
        generated += fresh;
        bool last = generated == total;
        uwide at = 0;
        // Only cuts made with more than the maximum in hand are final; the stream's
        // last piece is cut short by its end and left out of the statistic.
        while (held - at > l.maximum) {
            uint64_t length = chunklet_parser_parse(parser, buffer.data() + at, held - at);
            count += 1;
            sum += static_cast<double>(length);
            sum_squares += static_cast<double>(length) * static_cast<double>(length);
            at += length;
        }
        memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
        if (last)
            break;
    }
    double mean = sum / count;
    double deviation = std::sqrt(sum_squares / count - mean * mean);
    double standard_error = deviation / std::sqrt(count);

    // The geometric model behind the solver, with the acceptance probability the
    // table and the CRC test actually have: the table marks ceil(65536 / modulus)
    // of the 65,536 rolling values (23 / 65,536 for 2903, not 1 / 2903) and the
    // CRC passes about 1 / divisor.
    double marked = 0;
    for (uwide i = 0; i < PF_FLEX5_TABLE_SIZE; ++i)
        marked += state->table[i];
    double accept = marked / PF_FLEX5_TABLE_SIZE / static_cast<double>(state->divisor);
    double x = 1 - accept;
    double span = static_cast<double>(l.maximum - l.minimum);
    double predicted = static_cast<double>(l.minimum) + x * (1 - std::pow(x, span)) / (1 - x);
    chunklet_parser_destroy(parser);

    std::printf("mean %.1f over %.0f chunklets (sd %.1f, standard error %.1f), model %.1f\n", mean, count,
                deviation, standard_error, predicted);
    RecordProperty("mean", std::to_string(mean));
    RecordProperty("predicted", std::to_string(predicted));
    EXPECT_GT(count, 15000);
    // Six standard errors: a false failure is a one-in-10^8 event.
    EXPECT_NEAR(mean, predicted, 6 * standard_error) << "count " << count << " sd " << deviation;
    // The model sits within 1 % of the expected length (the table's rounding moves
    // it), so the mean lies within that distance plus six standard errors of it.
    const double expected = static_cast<double>(l.expected);
    EXPECT_NEAR(predicted, expected, 0.01 * expected);
    EXPECT_NEAR(mean, expected, std::fabs(predicted - expected) + 6 * standard_error)
        << "count " << count << " sd " << deviation << " predicted " << predicted;
}

TEST(PfFlex5Test, VariantNamesAndAvailability) {
    struct Case {
        chunklet_parse_function function;
        const char *version;
        uint64_t available;
    };
    const Case cases[] = {{pf_flex5_ck, "Flex5-CK", 1},
                          {pf_flex5_01, "Flex5-01", 1},
                          {pf_flex5_02, "Flex5-02", 1},
                          {pf_flex5_03, "Flex5-03", 0}};
    for (const Case &c : cases) {
        EXPECT_STREQ(chunklet_parser_text(c.function, CHUNKLET_PARSER_OP_NAME), "Flex5");
        EXPECT_STREQ(chunklet_parser_text(c.function, CHUNKLET_PARSER_OP_VERSION), c.version);
        EXPECT_STREQ(chunklet_parser_text(c.function, CHUNKLET_PARSER_OP_DESCRIPTION),
                     "High-speed parser with settable chunklet lengths");
        EXPECT_EQ(c.function(CHUNKLET_PARSER_OP_AVAILABLE, nullptr, nullptr, 0), c.available);
        EXPECT_EQ(c.function(CHUNKLET_PARSER_OP_STATE_SIZE, nullptr, nullptr, 0), sizeof(pf_flex5_state_t));
    }
}

TEST(PfFlex5Test, UnavailableVariantCannotBeInitialised) {
    EXPECT_DEATH(chunklet_parser_create(pf_flex5_03), "Flex5-03: Runtime support for this parser isn't available.");
    pf_flex5_state_t state{};
    EXPECT_ASSERTION(pf_flex5_03(CHUNKLET_PARSER_OP_INITIALISE, &state, nullptr, 0),
                     "Flex5-03: Runtime support for this parser isn't available.");
    EXPECT_EQ(state.table, nullptr);
}

TEST(PfFlex5Test, InvalidVariantsAndOperations) {
    pf_flex5_state_t state{};
    EXPECT_ASSERTION(pf_flex5(4, CHUNKLET_PARSER_OP_INITIALISE, &state, nullptr, 0), "Invalid parser implementation 4.");
    EXPECT_ASSERTION(pf_flex5(4, CHUNKLET_PARSER_OP_VERSION, nullptr, nullptr, 0), "Flex5: Invalid implementation type 4");
    EXPECT_ASSERTION(pf_flex5(-1, CHUNKLET_PARSER_OP_NAME, nullptr, nullptr, 0),
                     "Flex5: Invalid implementation type -1");
    EXPECT_ASSERTION(pf_flex5_02(1234, &state, nullptr, 0), "Flex5-02: Unknown operation argument.");
    EXPECT_ASSERTION(pf_flex5_ck(1234, &state, nullptr, 0), "Flex5-CK: Unknown operation argument.");
    uint8_t data[100] = {};
    EXPECT_ASSERTION(pf_flex5_02(CHUNKLET_PARSER_OP_PARSE, nullptr, data, sizeof data),
                     "p_context can not be NULL for operation 5691");
    EXPECT_ASSERTION(pf_flex5_01(CHUNKLET_PARSER_OP_SET_MINIMUM, nullptr, nullptr, 1),
                     "p_context can not be NULL for operation 7489");
}

}  // namespace

}  // namespace pf_flex5_test
