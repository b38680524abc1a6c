/*
 * Finds chunk-boundary parsers in a fixed table and wraps a chosen one in a checked object with
 * its own state. A parser is a single function that takes an operation code, so names, sizes,
 * limits and set-up all go through the same call and come back as a 64-bit value. Questions about
 * the function itself pass a null state and need no object; the limit getters and setters need one
 * from create, which must end in destroy. A separate calculation turns minimum, expected and
 * maximum lengths into a prime modulus for boundary tests.
 */
#include "chunking/chunklet_parser.h"

#include <cmath>
#include <cstring>

#include "base/assertion.h"
#include "chunking/pf_fixed.h"
#include "chunking/pf_flex5.h"
#include "chunking/pf_md5.h"
#include "chunking/pf_playback.h"
#include "memory/mem_aligned.h"
#include "text/misc.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "chunklet_parser";

namespace {

struct parser_row {
    chunklet_parse_function function;
    uint64_t id;
};

// In look-up order: for id 5 the first available row wins, so "Flex5-03" (never
// available) comes first and "Flex5-02" is the default.
constexpr parser_row PARSER_TABLE[] = {
    {pf_fixed, CHUNKLET_PARSER_ID_FIXED},
    {pf_flex5_03, CHUNKLET_PARSER_ID_FLEX5},
    {pf_flex5_02, CHUNKLET_PARSER_ID_FLEX5},
    {pf_flex5_01, CHUNKLET_PARSER_ID_FLEX5},
    {pf_flex5_ck, CHUNKLET_PARSER_ID_FLEX5},
    {pf_md5, CHUNKLET_PARSER_ID_MD5},
    {pf_playback_flex5, CHUNKLET_PARSER_ID_PLAYBACK},
};

// Shared path of the limit getters and setters: the object is checked before its function pointer
// and state are used.
uint64_t forward(const chunklet_parser_t *parser, int32_t operation, uint64_t argument) {
    chunklet_parser_check(parser);
    return parser->function(operation, parser->state, nullptr, argument);
}

}  // namespace

// Text operations return a pointer packed into the 64-bit result; going through uintptr_t brings
// it back to pointer width before the cast.
const char *chunklet_parser_text(chunklet_parse_function function, int32_t operation) {
    return reinterpret_cast<const char *>(static_cast<uintptr_t>(function(operation, nullptr, nullptr, 0)));
}

bool chunklet_parser_is_available(chunklet_parse_function function) {
    return function(CHUNKLET_PARSER_OP_AVAILABLE, nullptr, nullptr, 0) != 0;
}

chunklet_parse_function chunklet_parser_find_by_id(uint64_t id) {
    for (const parser_row &row : PARSER_TABLE)
        if (row.id == id && chunklet_parser_is_available(row.function))
            return row.function;
    return nullptr;
}

// Compares family names only, ignoring case, and does not ask whether the row is available; that
// is left to chunklet_parser_find_by_id.
uint64_t chunklet_parser_id_from_name(const char *name) {
    if (name == nullptr)
        return CHUNKLET_PARSER_ID_UNKNOWN;
    for (const parser_row &row : PARSER_TABLE)
        if (tl_string_equal(chunklet_parser_text(row.function, CHUNKLET_PARSER_OP_NAME), name, TL_CASE_INSENSITIVE))
            return row.id;
    return CHUNKLET_PARSER_ID_UNKNOWN;
}

// Tries the name as a family first, which gives that id's first available row, or null if it has
// none. Only a name that matches no family is compared with the version texts, and such a match
// picks that exact row, available or not.
chunklet_parse_function chunklet_parser_find_by_name(const char *name) {
    if (name == nullptr)
        return nullptr;
    uint64_t id = chunklet_parser_id_from_name(name);
    if (id != CHUNKLET_PARSER_ID_UNKNOWN)
        return chunklet_parser_find_by_id(id);
    for (const parser_row &row : PARSER_TABLE)
        if (tl_string_equal(chunklet_parser_text(row.function, CHUNKLET_PARSER_OP_VERSION), name,
                            TL_CASE_INSENSITIVE))
            return row.function;
    return nullptr;
}

uwide chunklet_parser_table_size() { return sizeof PARSER_TABLE / sizeof PARSER_TABLE[0]; }

// Walks the table by position, so one id can come back for several indexes; `id` may be null when
// only the function is wanted.
chunklet_parse_function chunklet_parser_table_function(uwide index, uint64_t *id) {
    TL_ASSERT(index < chunklet_parser_table_size(), "Parser table index %llu out of range.",
              static_cast<unsigned long long>(index));
    if (id != nullptr)
        *id = PARSER_TABLE[index].id;
    return PARSER_TABLE[index].function;
}

// The identity call comes before any allocation, so a wrong function leaves nothing behind. The
// state is zeroed before the initialise operation sees it, and the closing check confirms that the
// record is still intact afterwards.
chunklet_parser_t *chunklet_parser_create(chunklet_parse_function function) {
    TL_ASSERT(function != nullptr && function(CHUNKLET_PARSER_OP_IDENTITY, nullptr, nullptr, 0) ==
                                         CHUNKLET_PARSER_IDENTITY,
              "Not a chunklet parser function.");
    auto *parser = static_cast<chunklet_parser_t *>(
        mem_aligned_alloc(sizeof(chunklet_parser_t), CHUNKLET_PARSER_OBJECT_ALIGNMENT));
    parser->magic1 = CHUNKLET_PARSER_MAGIC1;
    parser->function = function;
    uint64_t state_size = function(CHUNKLET_PARSER_OP_STATE_SIZE, nullptr, nullptr, 0);
    // A zero-sized state still gets a block so that "state needed" operations see one.
    parser->state = mem_aligned_alloc(state_size == 0 ? 1 : state_size, CHUNKLET_PARSER_STATE_ALIGNMENT);
    memset(parser->state, 0, state_size == 0 ? 1 : state_size);
    parser->magic2 = CHUNKLET_PARSER_MAGIC2;
    function(CHUNKLET_PARSER_OP_INITIALISE, parser->state, nullptr, 0);
    chunklet_parser_check(parser);
    return parser;
}

// The order matters: the first magic is tested before the function pointer is called, so a block
// that is not a parser is caught before a jump through a stray address.
void chunklet_parser_check(const chunklet_parser_t *parser) {
    TL_ASSERT(parser != nullptr, "Parser is NULL.");
    TL_ASSERT(parser->magic1 == CHUNKLET_PARSER_MAGIC1, "Mag1.");
    TL_ASSERT(parser->function != nullptr &&
                  parser->function(CHUNKLET_PARSER_OP_IDENTITY, nullptr, nullptr, 0) == CHUNKLET_PARSER_IDENTITY,
              "Function.");
    TL_ASSERT(parser->magic2 == CHUNKLET_PARSER_MAGIC2, "Mag2.");
}

void chunklet_parser_destroy(chunklet_parser_t *parser) {
    chunklet_parser_check(parser);
    // The first magic is overwritten before teardown starts, so deinitialise is called directly:
    // forward would fail its check from here on. The state goes before the record, which holds the
    // only pointer to it here.
    parser->magic1 = CHUNKLET_PARSER_DEAD1;
    parser->function(CHUNKLET_PARSER_OP_DEINITIALISE, parser->state, nullptr, 0);
    mem_aligned_free(parser->state);
    parser->state = nullptr;
    parser->magic2 = CHUNKLET_PARSER_DEAD2;
    mem_aligned_free(parser);
}

const char *chunklet_parser_name(const chunklet_parser_t *parser) {
    chunklet_parser_check(parser);
    return chunklet_parser_text(parser->function, CHUNKLET_PARSER_OP_NAME);
}

const char *chunklet_parser_version_name(const chunklet_parser_t *parser) {
    chunklet_parser_check(parser);
    return chunklet_parser_text(parser->function, CHUNKLET_PARSER_OP_VERSION);
}

const char *chunklet_parser_description(const chunklet_parser_t *parser) {
    chunklet_parser_check(parser);
    return chunklet_parser_text(parser->function, CHUNKLET_PARSER_OP_DESCRIPTION);
}

uint64_t chunklet_parser_get_minimum(const chunklet_parser_t *parser) {
    return forward(parser, CHUNKLET_PARSER_OP_GET_MINIMUM, 0);
}

uint64_t chunklet_parser_get_expected(const chunklet_parser_t *parser) {
    return forward(parser, CHUNKLET_PARSER_OP_GET_EXPECTED, 0);
}

uint64_t chunklet_parser_get_maximum(const chunklet_parser_t *parser) {
    return forward(parser, CHUNKLET_PARSER_OP_GET_MAXIMUM, 0);
}

void chunklet_parser_set_minimum(chunklet_parser_t *parser, uint64_t length) {
    forward(parser, CHUNKLET_PARSER_OP_SET_MINIMUM, length);
}

void chunklet_parser_set_expected(chunklet_parser_t *parser, uint64_t length) {
    forward(parser, CHUNKLET_PARSER_OP_SET_EXPECTED, length);
}

void chunklet_parser_set_maximum(chunklet_parser_t *parser, uint64_t length) {
    forward(parser, CHUNKLET_PARSER_OP_SET_MAXIMUM, length);
}

// Solves for the spacing 1 / (1 - x) that gives the expected mean length, then takes a nearby
// prime. With D = expected - minimum and L = maximum - minimum, lengths 100, 200 and 100000 give D
// = 100; the power term vanishes, x is 100/101 and the spacing 101. A nearer maximum cuts off long
// chunks, which pushes x and the spacing up.
uint64_t chunklet_boundary_modulus(uint64_t minimum, uint64_t expected, uint64_t maximum) {
    // x is the probability that a position is not accepted; the mean length is
    // m + x(1 - x^L)/(1 - x), so x is a root of F(x) = x^(L+1) - (D+1)x + D.
    const double d = static_cast<double>(expected) - static_cast<double>(minimum);
    // Converting before subtracting keeps a maximum below the minimum negative; unsigned
    // subtraction would wrap.
    const double l = static_cast<double>(maximum) - static_cast<double>(minimum);
    // x = 1 solves F for every D and L, so the start decides which root is found. For D of 10 or
    // more and a maximum above the expected length, 1 - 1/D lies below the smaller root and
    // Newton's steps climb to it.
    double x = 1.0 - 1.0 / d;
    if (x < 0.9)
        x += 1.0;
    for (int i = 0; i < 1000; ++i) {
        double f = std::pow(x, l + 1.0) - (d + 1.0) * x + d;
        double slope = (l + 1.0) * std::pow(x, l) - (d + 1.0);
        double next = x - f / slope;
        // Stops once a step no longer changes x. The cap of 1000 ends runs that flip between
        // neighbouring values or reach NaN, which never equals itself.
        if (next == x)
            break;
        x = next;
    }
    // Rounds to nearest, halves up: 100.9999 has floor 100 and fraction 0.9999, giving 101.
    double spacing = std::floor(1.0 / (1.0 - x));
    double fraction = 1.0 / (1.0 - x) - spacing;
    if (fraction >= 0.5)
        spacing += 1.0;
    // A root of 1, NaN or overflow leaves no usable spacing: converting such a value
    // to an integer is undefined, so it is refused here and the expected length used.
    uint64_t candidate = expected;
    if (spacing >= 1.0 && spacing <= static_cast<double>(maximum))
        candidate = static_cast<uint64_t>(spacing);
    return misc_find_nearest_prime(candidate);
}
