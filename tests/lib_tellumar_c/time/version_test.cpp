/*
 * Checks parsing, formatting, matching and comparing of versions packed into one number, with the
 * release type on top and then major, minor and patch in a byte each. A slot of 255 is the
 * wildcard, written as a star. Parsing and formatting depend on the separator held in the program
 * parameters, which is state of the whole process, so tests that need three-part versions call
 * set_separator first.
 */
#include "time/version.h"

#include <gtest/gtest.h>

#include <string>

#include "base/progparam.h"
#include "support/assert_capture.h"

namespace version_test {

namespace {

// The library sets the version separator to the full stop at initialisation.
void set_separator(char separator) {
    // Static storage keeps the block alive after the function returns. Each call initialises it
    // afresh, so only the separator differs from what progparam_init sets.
    static progparam_t params;
    progparam_init(&params);
    params.version_separator = static_cast<uint8_t>(separator);
    progparam_apply(&params);
}

std::string format(version_t v) {
    char buffer[VERSION_TEXT_SIZE];
    version_format(v, buffer);
    return buffer;
}

// Shorthand for the tables: V(2, 3, 2, 1) is type 2, version 3.2.1, or 0x02030201.
constexpr version_t V(uint32_t type, uint32_t major, uint32_t minor, uint32_t patch) {
    return version_make(type, major, minor, patch);
}

}  // namespace

TEST(Version, ParseCases) {
    set_separator('.');
    struct Case {
        const char *text;
        const char *error;
        version_t value;
    };
    // Slots left out after a number become 0, so V3 is 0x00030000, but those after a final star
    // become wildcards, so V3.* is 0x0003FFFF. V*.3 does not end in a star and gets patch 0.
    // Numbers run to 255 without leading zeros. The first word after a blank names the type in
    // either case, later words are ignored, and an unknown word gives type 15.
    const Case cases[] = {
        {"V10.0.0", nullptr, 0x000A0000},
        {"V*", nullptr, 0x00FFFFFF},
        {"V3.2", nullptr, 0x00030200},
        {"v3", nullptr, 0x00030000},
        {"V3.2.1", nullptr, 0x00030201},
        {"V3.*", nullptr, 0x0003FFFF},
        {"V3.2.*", nullptr, 0x000302FF},
        {"V*.3", nullptr, 0x00FF0300},
        {"V255.255.255", nullptr, 0x00FFFFFF},
        {"V0.0.0", nullptr, 0},
        {"V3.2.1 Beta", nullptr, V(2, 3, 2, 1)},
        {"V3 enterprise", nullptr, V(11, 3, 0, 0)},
        {"V3.2 BETA and more", nullptr, V(2, 3, 2, 0)},
        {"V3 ", nullptr, V(0, 3, 0, 0)},
        {"V3 Nonsense", nullptr, V(15, 3, 0, 0)},
        {"X3.2", "Not a version string.", 0},
        {" V3", "Not a version string.", 0},
        {"", "Version string is empty.", 0},
        {nullptr, "Version string is empty.", 0},
        {"V", "Syntax error in first slot.", 0},
        {"V.3", "Syntax error in first slot.", 0},
        {"V3x", "Syntax error in first slot.", 0},
        {"V01", "Syntax error in first slot.", 0},
        {"V256", "Syntax error in first slot.", 0},
        {"V99999999999", "Syntax error in first slot.", 0},
        {"V-1", "Syntax error in first slot.", 0},
        {"V3.x", "Syntax error in second slot.", 0},
        {"V3.", "Syntax error in second slot.", 0},
        {"V3.2x", "Syntax error in second slot.", 0},
        {"V3.2.", "Syntax error in third slot.", 0},
        {"V3.2.1x", "Syntax error in third slot.", 0},
        {"V3.2.1.0", "Syntax error in third slot.", 0},
        {"V3.2.300", "Syntax error in third slot.", 0},
    };
    for (const Case &c : cases) {
        // A value no case expects, which shows that a failed parse stores 0 rather than leaving
        // the output alone.
        version_t value = 0xDEAD;
        EXPECT_STREQ(version_parse(c.text, &value), c.error) << (c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(value, c.value) << (c.text != nullptr ? c.text : "(null)");
    }
}

// Does not call set_separator: it needs a process in which the full stop has not been set, since
// with it V10.0.0 parses. Without it, parsing stops after two slots and formatting leaves out the
// patch, so 0x000A0301 prints as V10.3.
TEST(Version, ThreePartVersionsNeedTheSeparator) {
    version_t value = 0;
    EXPECT_STREQ(version_parse("V10.0.0", &value), "Syntax error in second slot.");
    EXPECT_EQ(version_parse("V10.0", &value), nullptr);
    EXPECT_EQ(value, 0x000A0000u);
    EXPECT_EQ(format(0x000A0301), "V10.3");
}

TEST(Version, FormatCases) {
    set_separator('.');
    EXPECT_EQ(format(0x00FFFFFF), "V*.*.*");
    EXPECT_EQ(format(0x000A0000), "V10.0.0");
    EXPECT_EQ(format(V(2, 3, 2, 1)), "V3.2.1 Beta");
    EXPECT_EQ(format(V(20, 3, 2, 1)), "V3.2.1 ???");
    EXPECT_EQ(format(V(0, 3, 255, 7)), "V3.*.7");
    EXPECT_EQ(format(V(0x7F, 254, 254, 254)), "V254.254.254 ???");
    char buffer[VERSION_TEXT_SIZE];
    // The top bit must be clear in a valid version, so formatting refuses this value.
    EXPECT_ASSERTION(version_format(0x80000000, buffer), "Invalid argument.");
}

TEST(Version, FormatThenParseGivesTheValueBack) {
    set_separator('.');
    for (uint32_t type = 0; type < VERSION_TYPE_COUNT; ++type)
        for (uint32_t n : {0u, 1u, 9u, 10u, 99u, 100u, 254u, 255u}) {
            // The factors spread the slots over different digit counts: n = 100 gives minor 700 %
            // 256 = 188 and patch 1300 % 256 = 20.
            const version_t v = V(type, n, (n * 7) % 256, (n * 13) % 256);
            version_t back = 0;
            ASSERT_EQ(version_parse(format(v).c_str(), &back), nullptr) << format(v);
            EXPECT_EQ(back, v) << format(v);
        }
}

TEST(Version, Matches) {
    struct Case {
        version_t a, b;
        bool match;
    };
    // A wildcard on either side matches any value in that slot, and other slots must be equal.
    // Type 0 is an ordinary type, not a wildcard, so it does not match type 2.
    const Case cases[] = {
        {V(0, 3, 255, 255), V(0, 3, 2, 1), true},  // V3.* and V3.2.1
        {V(0, 3, 2, 1), V(0, 3, 2, 1), true},
        {V(0, 3, 2, 1), V(0, 3, 2, 2), false},
        {V(0, 3, 2, 1), V(2, 3, 2, 1), false},
        {V(255, 3, 2, 1), V(2, 3, 2, 1), true},
        {V(0, 255, 255, 255), V(0, 9, 8, 7), true},
        {V(0, 4, 255, 255), V(0, 3, 2, 1), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(version_matches(c.a, c.b), c.match) << format(c.a) << " " << format(c.b);
        // Matching has to be symmetric, so each pair is tried in both orders.
        EXPECT_EQ(version_matches(c.b, c.a), c.match);
    }
}

TEST(Version, CompareAgainstAMinimum) {
    set_separator('.');
    const version_t minimum = V(255, 3, 2, 255);  // any type, 3.2, any patch
    struct Case {
        version_t a, b;
        bool not_older;
    };
    // True means that a is not older than b. The first differing slot decides, so 4.0.0 passes a
    // minimum of 3.2 despite its smaller minor number. Types do not rank: 1 against 2 fails, while
    // a wildcard type fits either.
    const Case cases[] = {
        {V(0, 3, 2, 0), minimum, true},   {V(2, 3, 2, 9), minimum, true},  {V(0, 3, 1, 9), minimum, false},
        {V(0, 4, 0, 0), minimum, true},   {V(0, 2, 9, 9), minimum, false}, {V(0, 3, 2, 1), V(0, 3, 2, 2), false},
        {V(0, 3, 2, 2), V(0, 3, 2, 1), true}, {V(0, 3, 2, 1), V(0, 3, 2, 1), true},
        {V(1, 3, 2, 1), V(2, 3, 2, 1), false}, {V(255, 3, 2, 1), V(2, 3, 2, 1), true},
        {V(0, 255, 0, 0), V(0, 9, 9, 9), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(version_compare(c.a, c.b), c.not_older) << format(c.a) << " vs " << format(c.b);
}

TEST(Version, ValidityAndTypeNames) {
    EXPECT_TRUE(version_is_valid(0x7FFFFFFF));
    EXPECT_FALSE(version_is_valid(0x80000000));
    EXPECT_STREQ(version_release_type_name(0), "");
    EXPECT_STREQ(version_release_type_name(2), "Beta");
    EXPECT_STREQ(version_release_type_name(15), "???");
    EXPECT_STREQ(version_release_type_name(255), "???");
    for (uint32_t type = 1; type < VERSION_TYPE_COUNT; ++type) {
        const std::string name = version_release_type_name(type);
        ASSERT_FALSE(name.empty());
        ASSERT_LE(name.size(), 22u);
        // Looking up a name ends at the first blank, so a name containing one could never be found
        // again.
        EXPECT_EQ(name.find(' '), std::string::npos);
        EXPECT_EQ(version_release_type_from_name(name.c_str()), type);
        EXPECT_EQ(version_release_type_from_name((name + " trailing words").c_str()), type);
    }
    EXPECT_EQ(version_release_type_from_name("bEtA"), 2u);
    // The whole word has to match; "Betamax" only begins with a known name.
    EXPECT_EQ(version_release_type_from_name("Betamax"), VERSION_TYPE_UNKNOWN);
    EXPECT_EQ(version_release_type_from_name(""), 0u);
    EXPECT_EQ(version_release_type_from_name(nullptr), VERSION_TYPE_UNKNOWN);
}

}  // namespace version_test
