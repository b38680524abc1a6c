/*
 * Answers parser operations through one entry point, with a single length as the whole state.
 * Initialise must come before any operation that reads the length. Parsing never looks at the
 * data: the cut depends only on how many bytes remain.
 */
#include "chunking/pf_fixed.h"

#include "base/assertion.h"
#include "chunking/chunklet_parser.h"

static constexpr const char *AS_MODULE = "pf_fixed";

namespace {

// Answers share one integer type, so a string travels as its address; the literals passed here
// live as long as the program.
uint64_t text_answer(const char *text) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)); }

pf_fixed_state_t *needed(void *state, int32_t operation) {
    TL_ASSERT(state != nullptr, "p_context can not be NULL for operation %d", operation);
    return static_cast<pf_fixed_state_t *>(state);
}

}  // namespace

uint64_t pf_fixed(int32_t operation, void *state, void *context, uint64_t argument) {
    (void)context;
    switch (operation) {
    case CHUNKLET_PARSER_OP_IDENTITY:
        return CHUNKLET_PARSER_IDENTITY;
    case CHUNKLET_PARSER_OP_NAME:
        return text_answer("Fixed");
    case CHUNKLET_PARSER_OP_VERSION:
        return text_answer("Fixed-01");
    case CHUNKLET_PARSER_OP_DESCRIPTION:
        return text_answer("Fixed-length parser with settable chunklet lengths");
    case CHUNKLET_PARSER_OP_AVAILABLE:
        return 1;
    case CHUNKLET_PARSER_OP_STATE_SIZE:
        return sizeof(pf_fixed_state_t);
    case CHUNKLET_PARSER_OP_INITIALISE:
        needed(state, operation)->length = PF_FIXED_DEFAULT_LENGTH;
        return 0;
    case CHUNKLET_PARSER_OP_DEINITIALISE:
        // Nothing to release; only the null check matters.
        needed(state, operation);
        return 0;
    // All chunklets but the last have the same length, so the three answers coincide.
    case CHUNKLET_PARSER_OP_GET_MINIMUM:
    case CHUNKLET_PARSER_OP_GET_EXPECTED:
    case CHUNKLET_PARSER_OP_GET_MAXIMUM:
        return needed(state, operation)->length;
    case CHUNKLET_PARSER_OP_SET_EXPECTED: {
        pf_fixed_state_t *s = needed(state, operation);
        // 64 is accepted; 63 fails and leaves the old length in place.
        if (argument < PF_FIXED_MINIMUM_LENGTH) {
            TL_FAIL("pf_fixed: Chunklet size too small.");
            return 0;
        }
        s->length = argument;
        return 0;
    }
    case CHUNKLET_PARSER_OP_SET_MINIMUM:
        TL_FAIL("pf_fixed: Cannot set minimum length.");
        return 0;
    case CHUNKLET_PARSER_OP_SET_MAXIMUM:
        TL_FAIL("pf_fixed: Cannot set maximum length.");
        return 0;
    case CHUNKLET_PARSER_OP_PARSE: {
        uint64_t length = needed(state, operation)->length;
        // At length 2048, 5000 bytes are cut as 2048, 2048 and 904 over three calls; 0 bytes give
        // 0.
        return argument < length ? argument : length;
    }
    default:
        TL_FAIL("pf_fixed: Unknown operation argument.");
        return 0;
    }
}
