// Chunk parsers: where one chunklet ends.
//
// A chunk parser is one entry function (`chunklet_parse_function`) that answers
// numbered operations; a constant table lists the parsers by numeric id (the id a
// store's ChunkletParser setting holds); a parser object binds one entry function
// to its private state. This module also holds the modulus solver that turns the
// minimum, expected and maximum chunklet lengths into the mean spacing of accepted
// boundaries that a content-defined parser must use.
//
// Look-ups and the solver take no lock and may run on any thread. A parser object
// is used by one thread at a time. Broken preconditions are assertions of module
// "chunklet_parser".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Operations of an entry function. Those marked "state" need the state pointer.
enum : int32_t {
    CHUNKLET_PARSER_OP_IDENTITY = 691,       // answers CHUNKLET_PARSER_IDENTITY
    CHUNKLET_PARSER_OP_NAME = 1166,          // family name text ("Flex5")
    CHUNKLET_PARSER_OP_VERSION = 1503,       // implementation name text ("Flex5-02")
    CHUNKLET_PARSER_OP_DESCRIPTION = 2188,   // one-line description text
    CHUNKLET_PARSER_OP_AVAILABLE = 2436,     // 1 when the implementation can run, else 0
    CHUNKLET_PARSER_OP_STATE_SIZE = 2695,    // bytes of private state
    CHUNKLET_PARSER_OP_INITIALISE = 3019,    // state: fill with the defaults
    CHUNKLET_PARSER_OP_DEINITIALISE = 3554,  // state: release what it owns
    CHUNKLET_PARSER_OP_GET_MINIMUM = 4017,   // state
    CHUNKLET_PARSER_OP_GET_EXPECTED = 4437,  // state
    CHUNKLET_PARSER_OP_GET_MAXIMUM = 5362,   // state
    CHUNKLET_PARSER_OP_PARSE = 5691,         // state; context = data, argument = bytes available
    CHUNKLET_PARSER_OP_SET_MINIMUM = 7489,   // state; argument = length
    CHUNKLET_PARSER_OP_SET_EXPECTED = 8718,  // state; argument = length
    CHUNKLET_PARSER_OP_SET_MAXIMUM = 9328,   // state; argument = length
};

// The identity answer that proves a function is a chunk parser entry function.
constexpr uint64_t CHUNKLET_PARSER_IDENTITY = 0xF59C711D;

// Parser ids of the table (ids 1 to 4 have no parser).
enum : uint64_t {
    CHUNKLET_PARSER_ID_FIXED = 0,
    CHUNKLET_PARSER_ID_FLEX5 = 5,
    CHUNKLET_PARSER_ID_MD5 = 6,
    CHUNKLET_PARSER_ID_PLAYBACK = 7,
    CHUNKLET_PARSER_ID_UNKNOWN = 8,
};

constexpr uint32_t CHUNKLET_PARSER_MAGIC1 = 0xB2471FC2;
constexpr uint32_t CHUNKLET_PARSER_MAGIC2 = 0xC8542932;
constexpr uint32_t CHUNKLET_PARSER_DEAD1 = 0x4DB8E03D;
constexpr uint32_t CHUNKLET_PARSER_DEAD2 = 0x37ABD6CD;

// Alignment of a parser object and of its state.
constexpr uwide CHUNKLET_PARSER_OBJECT_ALIGNMENT = 64;
constexpr uwide CHUNKLET_PARSER_STATE_ALIGNMENT = 512;

// An entry function: (operation, state, context, argument) -> a number, or a text
// pointer for the three text operations (see `chunklet_parser_text`). An unknown
// operation is the implementation's own fatal assertion.
typedef uint64_t (*chunklet_parse_function)(int32_t operation, void *state, void *context, uint64_t argument);

// A parser object; owned by whoever created it.
struct chunklet_parser_t {
    uint32_t magic1;
    chunklet_parse_function function;
    void *state;  // state-size bytes aligned to 512, owned
    uint32_t magic2;
};

// ---- Table look-ups (never fail; absence is nullptr or id 8) ----------------

// The first table row with `id` whose function answers "available" ("Flex5-02" for 5).
chunklet_parse_function chunklet_parser_find_by_id(uint64_t id);
// The id of the first row whose family name equals `name` regardless of case;
// CHUNKLET_PARSER_ID_UNKNOWN when none does (or `name` is NULL).
uint64_t chunklet_parser_id_from_name(const char *name);
// A family name gives `chunklet_parser_find_by_id` of the family's id; otherwise the
// first row whose version name equals `name` regardless of case, available or not.
chunklet_parse_function chunklet_parser_find_by_name(const char *name);
// Operation 2436 of `function`.
bool chunklet_parser_is_available(chunklet_parse_function function);
// The text answer of a name, version or description operation of `function`.
const char *chunklet_parser_text(chunklet_parse_function function, int32_t operation);

// Number of table rows (the end row not counted) and the row at `index` (below the
// count; the function and its id). For listings and tests.
uwide chunklet_parser_table_size();
chunklet_parse_function chunklet_parser_table_function(uwide index, uint64_t *id);

// ---- Parser object ----------------------------------------------------------

// New object over `function` with a zero-filled state run through initialise.
// Asserts "Not a chunklet parser function." unless `function` answers the identity.
chunklet_parser_t *chunklet_parser_create(chunklet_parse_function function);
// Asserts in order "Parser is NULL.", "Mag1.", "Function.", "Mag2.".
void chunklet_parser_check(const chunklet_parser_t *parser);
// Checks, deinitialises the state, frees state and object (dead magic words first).
void chunklet_parser_destroy(chunklet_parser_t *parser);

// Each checks the object, then forwards the operation with the object's state.
// Texts are constants of the implementation.
const char *chunklet_parser_name(const chunklet_parser_t *parser);
const char *chunklet_parser_version_name(const chunklet_parser_t *parser);
const char *chunklet_parser_description(const chunklet_parser_t *parser);
uint64_t chunklet_parser_get_minimum(const chunklet_parser_t *parser);
uint64_t chunklet_parser_get_expected(const chunklet_parser_t *parser);
uint64_t chunklet_parser_get_maximum(const chunklet_parser_t *parser);
void chunklet_parser_set_minimum(chunklet_parser_t *parser, uint64_t length);
void chunklet_parser_set_expected(chunklet_parser_t *parser, uint64_t length);
void chunklet_parser_set_maximum(chunklet_parser_t *parser, uint64_t length);

// Length of the next chunklet of the `available` bytes at `data`. Hot path: does
// not check the object (the caller checked it when it took it).
inline uint64_t chunklet_parser_parse(chunklet_parser_t *parser, const void *data, uint64_t available) {
    return parser->function(CHUNKLET_PARSER_OP_PARSE, parser->state, const_cast<void *>(data), available);
}

// ---- Helper for parser implementations ---------------------------------------

// Answers the get and set operations of the three lengths, which every parser keeps
// in members `minimum`, `expected` and `maximum` of its state: a get returns the
// length, a set stores `argument`, clears `derived_valid` (so values derived from
// the lengths are made again) and returns 0.
template <class State>
uint64_t chunklet_parser_length_operation(int32_t operation, State &state, uint64_t argument,
                                          uint8_t &derived_valid) {
    uint64_t *length = operation == CHUNKLET_PARSER_OP_GET_MINIMUM || operation == CHUNKLET_PARSER_OP_SET_MINIMUM
                           ? &state.minimum
                       : operation == CHUNKLET_PARSER_OP_GET_EXPECTED || operation == CHUNKLET_PARSER_OP_SET_EXPECTED
                           ? &state.expected
                           : &state.maximum;
    if (operation == CHUNKLET_PARSER_OP_GET_MINIMUM || operation == CHUNKLET_PARSER_OP_GET_EXPECTED ||
        operation == CHUNKLET_PARSER_OP_GET_MAXIMUM)
        return *length;
    *length = argument;
    derived_valid = 0;
    return 0;
}

// ---- Modulus solver ---------------------------------------------------------

// The prime mean spacing of accepted boundary positions that makes chunklets cut at
// the first accepted position in [minimum, maximum] average `expected` bytes
// (Newton's method on the mean-length equation; the prime nearest `expected` when
// the iteration finds no usable root). (512, 2048, 8192) gives 1549.
uint64_t chunklet_boundary_modulus(uint64_t minimum, uint64_t expected, uint64_t maximum);
