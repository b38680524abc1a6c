/*
 * Tests the layer between callers and the chunklet parser implementations: the lookup table, the
 * searches by id and by name, and the parser object that forwards calls to one function. An
 * implementation is a single function that picks its action by an operation code, and the identity
 * operation tells a real parser from another function. Family names and ids lead to an available
 * version, while a full version name finds its row whether or not it can run.
 */
#include "chunking/chunklet_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/pf_fixed.h"
#include "chunking/pf_flex5.h"
#include "chunking/pf_md5.h"
#include "chunking/pf_playback.h"
#include "support/assert_capture.h"

namespace chunklet_parser_test {

namespace {

// Gives a missing function a printable name, so that a failed lookup can sit in the same table of
// strings as the successful ones.
std::string version_of(chunklet_parse_function function) {
    return function == nullptr ? "(none)" : chunklet_parser_text(function, CHUNKLET_PARSER_OP_VERSION);
}

// Has the right signature but answers 0 to the identity operation, so creating a parser from it
// must be refused.
uint64_t not_a_parser(int32_t, void *, void *, uint64_t) { return 0; }

TEST(ChunkletParserTest, BoundaryModulus) {
    struct Case {
        uint64_t minimum, expected, maximum, modulus;
    };
    // When expected minus minimum is below 10, the result is the prime nearest expected: for 1005
    // the neighbours are 997, 8 away, and 1009, 4 away, so 1009 wins. The rule holds for expected
    // below minimum too, where 900 gives 907 rather than 887.
    const Case cases[] = {
        {512, 2048, 8192, 1549},
        {8192, 16384, 32768, 8713},
        {1024, 4096, 16384, 3089},
        {128, 2048, 8192, 1951},  // the MD5 parser's defaults
        {64, 128, 1024, 67},
        {64, 74, 1024, 11},  // E - m = 10: the start value 0.9 still converges
        // E - m below 10: no usable root, the prime nearest E (the larger on a tie).
        {64, 73, 1024, 73},
        {1000, 1005, 8192, 1009},
        {1000, 1001, 8192, 997},
        // Degenerate lengths end the same way instead of converting a NaN.
        {1000, 1000, 8192, 997},
        {1000, 900, 8192, 907},
        {1000, 0, 8192, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chunklet_boundary_modulus(c.minimum, c.expected, c.maximum), c.modulus)
            << c.minimum << "/" << c.expected << "/" << c.maximum;
}

TEST(ChunkletParserTest, TableRowsInOrder) {
    struct Row {
        const char *version;
        uint64_t id;
        bool available;
    };
    const Row rows[] = {
        {"Fixed-01", 0, true},  {"Flex5-03", 5, false}, {"Flex5-02", 5, true},           {"Flex5-01", 5, true},
        {"Flex5-CK", 5, true},  {"MD5-01", 6, true},    {"Playback_Flex5-01", 7, true},
    };
    // Stops the test on a size mismatch, before the loop asks for rows that might not exist.
    ASSERT_EQ(chunklet_parser_table_size(), std::size(rows));
    for (uwide i = 0; i < std::size(rows); ++i) {
        // No row has id 99, so a call that fails to write the id is noticed.
        uint64_t id = 99;
        chunklet_parse_function function = chunklet_parser_table_function(i, &id);
        EXPECT_EQ(version_of(function), rows[i].version);
        EXPECT_EQ(id, rows[i].id) << rows[i].version;
        EXPECT_EQ(chunklet_parser_is_available(function), rows[i].available) << rows[i].version;
        EXPECT_EQ(function(CHUNKLET_PARSER_OP_IDENTITY, nullptr, nullptr, 0), CHUNKLET_PARSER_IDENTITY);
    }
}

TEST(ChunkletParserTest, FindById) {
    EXPECT_EQ(chunklet_parser_find_by_id(0), &pf_fixed);
    EXPECT_EQ(chunklet_parser_find_by_id(5), &pf_flex5_02);  // never the unavailable Flex5-03
    EXPECT_EQ(chunklet_parser_find_by_id(6), &pf_md5);
    EXPECT_EQ(chunklet_parser_find_by_id(7), &pf_playback_flex5);
    for (uint64_t id : {1, 2, 3, 4, 8, 9, 1000})
        EXPECT_EQ(chunklet_parser_find_by_id(id), nullptr) << id;
    EXPECT_EQ(chunklet_parser_find_by_id(UINT64_MAX), nullptr);
}

TEST(ChunkletParserTest, IdFromFamilyName) {
    struct Case {
        const char *name;
        uint64_t id;
    };
    // The whole name has to match, letter case aside: Flex is too short and Flex55 too long. Names
    // without a match give 8, one past the highest family id in the table.
    const Case cases[] = {
        {"Fixed", 0}, {"FIXED", 0},           {"flex5", 5},          {"md5", 6},
        {"MD5", 6},   {"playback_flex5", 7},  {"Flex5-02", 8},       // a version name is not a family
        {"", 8},      {"Flex", 8},            {"Flex55", 8},         {"nothing", 8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chunklet_parser_id_from_name(c.name), c.id) << c.name;
    EXPECT_EQ(chunklet_parser_id_from_name(nullptr), CHUNKLET_PARSER_ID_UNKNOWN);
}

TEST(ChunkletParserTest, FindByName) {
    struct Case {
        const char *name;
        const char *version;
    };
    // FLEX5 is a family, so the search passes over the unavailable Flex5-03, though it comes first
    // in the table, and takes Flex5-02. Asking for flex5-03 by version skips that availability
    // test.
    const Case cases[] = {
        {"FLEX5", "Flex5-02"},      // a family: the available default of its id
        {"flex5-03", "Flex5-03"},   // a version: found even though it cannot run
        {"flex5-ck", "Flex5-CK"},   {"Flex5-01", "Flex5-01"},
        {"fixed", "Fixed-01"},      {"md5-01", "MD5-01"},
        {"Playback_Flex5", "Playback_Flex5-01"},
        {"Flex5-04", "(none)"},     {"", "(none)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(version_of(chunklet_parser_find_by_name(c.name)), c.version) << c.name;
    EXPECT_EQ(chunklet_parser_find_by_name(nullptr), nullptr);
}

TEST(ChunkletParserTest, ObjectForwardsToItsImplementation) {
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(5));
    chunklet_parser_check(parser);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(parser) % CHUNKLET_PARSER_OBJECT_ALIGNMENT, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(parser->state) % CHUNKLET_PARSER_STATE_ALIGNMENT, 0u);
    EXPECT_STREQ(chunklet_parser_name(parser), "Flex5");
    EXPECT_STREQ(chunklet_parser_version_name(parser), "Flex5-02");
    EXPECT_STREQ(chunklet_parser_description(parser), "High-speed parser with settable chunklet lengths");
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 512u);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 2048u);
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 8192u);
    chunklet_parser_set_minimum(parser, 8192);
    chunklet_parser_set_maximum(parser, 32768);
    // Expected goes last, once both limits are in place: 16384 lies above the default maximum of
    // 8192 and fits only under the new 32768.
    chunklet_parser_set_expected(parser, 16384);
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 8192u);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 16384u);
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 32768u);
    std::vector<uint8_t> zeros(100);
    // Short input still yields a chunklet, made of everything there is, so a walk over a buffer
    // can finish its tail.
    EXPECT_EQ(chunklet_parser_parse(parser, zeros.data(), zeros.size()), 100u);  // below the minimum
    chunklet_parser_destroy(parser);
}

TEST(ChunkletParserTest, EveryParserBuildsFromSettingsInOrder) {
    // The settings order: the Fixed parser takes only the expected length.
    for (uint64_t id : {0, 5, 6, 7}) {
        chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(id));
        if (id != CHUNKLET_PARSER_ID_FIXED) {
            chunklet_parser_set_minimum(parser, 1024);
            chunklet_parser_set_maximum(parser, 16384);
        }
        chunklet_parser_set_expected(parser, 4096);
        EXPECT_EQ(chunklet_parser_get_expected(parser), 4096u) << id;
        // 40000 bytes exceed the maximum of 16384, so the length is limited by the settings and
        // not by the end of the input. For id 0 both bounds are 4096, which demands exactly that
        // length.
        std::vector<uint8_t> data(40000, 0x5A);
        uint64_t length = chunklet_parser_parse(parser, data.data(), data.size());
        EXPECT_GE(length, id == 0 ? 4096u : 1024u) << id;
        EXPECT_LE(length, id == 0 ? 4096u : 16384u) << id;
        chunklet_parser_destroy(parser);
    }
}

TEST(ChunkletParserTest, CreateRefusesOtherFunctions) {
    EXPECT_ASSERTION(chunklet_parser_create(not_a_parser), "Not a chunklet parser function.");
    EXPECT_ASSERTION(chunklet_parser_create(nullptr), "Not a chunklet parser function.");
}

TEST(ChunkletParserTest, CheckReportsEachBrokenField) {
    chunklet_parser_t *parser = chunklet_parser_create(pf_fixed);
    EXPECT_ASSERTION(chunklet_parser_check(nullptr), "Parser is NULL.");
    // One field is broken at a time and restored before the next, so each message can come from
    // that field alone, and destroy gets an intact object at the end.
    parser->magic1 = 0;
    EXPECT_ASSERTION(chunklet_parser_check(parser), "Mag1.");
    // Ordinary calls check the object too, not just the explicit check.
    EXPECT_ASSERTION(chunklet_parser_get_expected(parser), "Mag1.");
    parser->magic1 = CHUNKLET_PARSER_MAGIC1;
    parser->function = not_a_parser;
    EXPECT_ASSERTION(chunklet_parser_check(parser), "Function.");
    parser->function = pf_fixed;
    parser->magic2 = CHUNKLET_PARSER_DEAD2;
    EXPECT_ASSERTION(chunklet_parser_check(parser), "Mag2.");
    parser->magic2 = CHUNKLET_PARSER_MAGIC2;
    chunklet_parser_destroy(parser);
}

}  // namespace

}  // namespace chunklet_parser_test
