/*
 * Cuts a buffer at positions that its own content picks, through one entry function that
 * dispatches on an operation code. A caller asks for the state size, initialises a state of that
 * size, may change its lengths, parses as often as needed and deinitialises. Parsing and the
 * length operations share the cached modulus in the state: a set makes it stale and the next parse
 * derives it again. The same state holds the digest instance that every tested window goes
 * through.
 */
#include "chunking/pf_md5.h"

#include "base/assertion.h"
#include "chunking/chunklet_parser.h"
#include "hash/signature.h"

static constexpr const char *AS_MODULE = "pf_md5";

namespace {

constexpr uint64_t DEFAULT_MINIMUM = 128;
constexpr uint64_t DEFAULT_EXPECTED = 2048;
constexpr uint64_t DEFAULT_MAXIMUM = 8192;
constexpr uint64_t WINDOW = 16;
// The expected length keeps this distance from both other lengths.
constexpr uint64_t MARGIN = 64;

// The pointer travels as an integer; the texts passed here are string literals, so the answer
// stays valid for the whole run.
uint64_t text_answer(const char *text) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)); }

// Operations that touch the state come through here. Name, version and state size do not, so they
// can be asked before a state exists.
pf_md5_state_t *needed(void *state, int32_t operation) {
    TL_ASSERT(state != nullptr, "p_context can not be NULL for operation %d", operation);
    return static_cast<pf_md5_state_t *>(state);
}

// The modulus is cached until a length changes (every set clears the flag).
void derive(pf_md5_state_t *s) {
    // The three lengths are judged together, at the first parse after a change.
    bool legal = s->minimum >= 64 && s->maximum <= PF_MD5_MAXIMUM_LIMIT && s->minimum < s->maximum &&
                 s->expected >= s->minimum + MARGIN && s->expected + MARGIN <= s->maximum;
    if (!legal) {
        TL_FAIL("pf_md5: illegal chunklet length parameters.");
        // The flag stays clear, so this parse falls back to the plain length limit and the next
        // one checks the lengths again.
        return;
    }
    s->modulus = chunklet_boundary_modulus(s->minimum, s->expected, s->maximum);
    s->modulus_valid = 1;
}

uint64_t parse(pf_md5_state_t *s, const uint8_t *data, uint64_t n) {
    if (!s->modulus_valid)
        derive(s);
    const uint64_t maximum = s->maximum;
    const uint64_t limit = n < maximum ? n : maximum;
    // Without a modulus (a handler that returned from the length assertion) no
    // window can pass.
    if (n < s->minimum + WINDOW || !s->modulus_valid)
        return limit;
    // The chunklet ends just before the first window whose digest passes.
    const uint64_t last = n - (WINDOW - 1) < maximum ? n - (WINDOW - 1) : maximum;
    // At least one window is tested: n is at least minimum + 16 here and the minimum lies below
    // the maximum.
    uint64_t i = s->minimum;
    uint8_t digest[SG_MAX_WIDTH];
    for (; i < last; ++i) {
        sg_digest_buffer(s->digest, data + i, WINDOW, digest);
        uint64_t value = 0;
        for (int b = 0; b < 8; ++b)
            value = value << 8 | digest[b];
        if (value % s->modulus == 1)
            break;
    }
    // Running out of windows at the end of the data takes the tail too: with n 1000 and the
    // default lengths the last window starts at 984, i ends at 985 and the length becomes 1000.
    uint64_t length = i == n - (WINDOW - 1) ? limit : i;
    uint64_t floor = n < s->minimum ? n : s->minimum;
    TL_ASSERT(length >= floor, "pf_md5.md5_large_chunklets: Min.");
    TL_ASSERT(length <= limit, "pf_md5.md5_large_chunklets: Max.");
    return length;
}

}  // namespace

uint64_t pf_md5(int32_t operation, void *state, void *context, uint64_t argument) {
    switch (operation) {
    case CHUNKLET_PARSER_OP_IDENTITY:
        return CHUNKLET_PARSER_IDENTITY;
    case CHUNKLET_PARSER_OP_NAME:
        return text_answer("MD5");
    case CHUNKLET_PARSER_OP_VERSION:
        return text_answer("MD5-01");
    case CHUNKLET_PARSER_OP_DESCRIPTION:
        return text_answer("MD5 based parser with settable chunklet lengths");
    case CHUNKLET_PARSER_OP_AVAILABLE:
        return 1;
    case CHUNKLET_PARSER_OP_STATE_SIZE:
        return sizeof(pf_md5_state_t);
    case CHUNKLET_PARSER_OP_INITIALISE: {
        pf_md5_state_t *s = needed(state, operation);
        s->minimum = DEFAULT_MINIMUM;
        s->expected = DEFAULT_EXPECTED;
        s->maximum = DEFAULT_MAXIMUM;
        s->modulus = 0;
        s->modulus_valid = 0;
        // The old pointer is overwritten unseen, so a second initialise needs a deinitialise
        // before it or the earlier instance is lost.
        s->digest = sg_create(SG_MD5);
        return 0;
    }
    case CHUNKLET_PARSER_OP_DEINITIALISE: {
        pf_md5_state_t *s = needed(state, operation);
        if (s->digest != nullptr)
            sg_destroy(s->digest);
        // Clearing the pointer makes a repeated deinitialise harmless.
        s->digest = nullptr;
        return 0;
    }
    case CHUNKLET_PARSER_OP_GET_MINIMUM:
    case CHUNKLET_PARSER_OP_GET_EXPECTED:
    case CHUNKLET_PARSER_OP_GET_MAXIMUM:
    case CHUNKLET_PARSER_OP_SET_MINIMUM:
    case CHUNKLET_PARSER_OP_SET_EXPECTED:
    case CHUNKLET_PARSER_OP_SET_MAXIMUM: {
        pf_md5_state_t *s = needed(state, operation);
        return chunklet_parser_length_operation(operation, *s, argument, s->modulus_valid);
    }
    case CHUNKLET_PARSER_OP_PARSE:
        return parse(needed(state, operation), static_cast<const uint8_t *>(context), argument);
    default:
        TL_FAIL("pf_md5: Unknown operation argument.");
        return 0;
    }
}
