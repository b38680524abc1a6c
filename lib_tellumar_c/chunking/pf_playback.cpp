#include "chunking/pf_playback.h"

#include <algorithm>

#include "base/assertion.h"
#include "chunking/chunklet_parser.h"
#include "chunking/tl_mocklet.h"
#include "memory/block.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "pf_playback";

namespace {

constexpr uint8_t MAGIC_BYTES[4] = {TL_MOCKLET_MAGIC & 0xFF, (TL_MOCKLET_MAGIC >> 8) & 0xFF,
                                    (TL_MOCKLET_MAGIC >> 16) & 0xFF, TL_MOCKLET_MAGIC >> 24};

uint64_t text_answer(const char *text) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)); }

chunklet_parse_function wrapped() {
    static const chunklet_parse_function flex5 = chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FLEX5);
    TL_ASSERT(flex5 != nullptr, "No Flex5 parser to play back with.");
    return flex5;
}

uint64_t parse(chunklet_parse_function flex5, void *state, const uint8_t *data, uint64_t n) {
    // The Flex5 result is the fallback, and its cost the simulated cost.
    const uint64_t r = flex5(CHUNKLET_PARSER_OP_PARSE, state, const_cast<uint8_t *>(data), n);
    const uint64_t minimum = flex5(CHUNKLET_PARSER_OP_GET_MINIMUM, state, nullptr, 0);
    const uint64_t maximum = flex5(CHUNKLET_PARSER_OP_GET_MAXIMUM, state, nullptr, 0);

    // A mock as far as the bytes go: a final piece of 1 to 3 magic bytes counts.
    const uint64_t head = std::min<uint64_t>(n, 4);
    if (std::equal(data, data + head, MAGIC_BYTES)) {
        uint64_t declared = n;
        if (n >= 8)
            declared = static_cast<uint64_t>(data[4]) | static_cast<uint64_t>(data[5]) << 8 |
                       static_cast<uint64_t>(data[6]) << 16 | static_cast<uint64_t>(data[7]) << 24;
        const uint64_t k = std::min(n, declared);
        if (k <= maximum && (k >= minimum || k == n))
            return k;
    }
    if (minimum >= n)
        return r;
    // Cut before the next mock header that lies wholly in the first min(n, maximum)
    // bytes and starts at or after the minimum.
    const uint64_t limit = std::min(n, maximum);
    if (minimum >= limit)  // a minimum above the maximum leaves nothing to search
        return r;
    // A one-needle scanner is a Horspool search: cheap to build per call, and
    // building it here leaves no process-wide object behind.
    block_t needle{const_cast<uint8_t *>(MAGIC_BYTES), sizeof MAGIC_BYTES};
    tl_scanner_t *scanner = tl_scanner_create_auto(&needle, 1);
    block_t haystack{const_cast<uint8_t *>(data), limit};
    tl_scanner_match_t match{};
    const bool found = tl_scanner_find_one(scanner, &haystack, limit, minimum, &match);
    tl_scanner_destroy(scanner);
    return found ? match.position : r;
}

}  // namespace

uint64_t pf_playback_flex5(int32_t operation, void *state, void *context, uint64_t argument) {
    switch (operation) {
    case CHUNKLET_PARSER_OP_NAME:
        return text_answer("Playback_Flex5");
    case CHUNKLET_PARSER_OP_VERSION:
        return text_answer("Playback_Flex5-01");
    case CHUNKLET_PARSER_OP_DESCRIPTION:
        return text_answer("Playback parser simulating flex5 performance.");
    case CHUNKLET_PARSER_OP_PARSE:
        if (state == nullptr) {
            // The wrapped parser's own report for a missing state.
            return wrapped()(operation, state, context, argument);
        }
        return parse(wrapped(), state, static_cast<const uint8_t *>(context), argument);
    case CHUNKLET_PARSER_OP_IDENTITY:
    case CHUNKLET_PARSER_OP_AVAILABLE:
    case CHUNKLET_PARSER_OP_STATE_SIZE:
    case CHUNKLET_PARSER_OP_INITIALISE:
    case CHUNKLET_PARSER_OP_DEINITIALISE:
    case CHUNKLET_PARSER_OP_GET_MINIMUM:
    case CHUNKLET_PARSER_OP_GET_EXPECTED:
    case CHUNKLET_PARSER_OP_GET_MAXIMUM:
    case CHUNKLET_PARSER_OP_SET_MINIMUM:
    case CHUNKLET_PARSER_OP_SET_EXPECTED:
    case CHUNKLET_PARSER_OP_SET_MAXIMUM:
        return wrapped()(operation, state, context, argument);
    default:
        TL_FAIL("Unknown operation argument.");
        return 0;
    }
}
