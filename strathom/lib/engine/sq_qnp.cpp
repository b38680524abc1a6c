/*
 * Translates differencing protocol numbers to names and back; an unknown number is an assertion,
 * whereas unknown text is an ordinary result.
 */
#include "engine/sq_qnp.h"

#include "base/assertion.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_qnp";

const char *sq_qnp_version_name(int32_t version) {
    switch (version) {
    case SQ_QNP_NONE:
        return "None";
    case SQ_QNP_4:
        return "QNP4";
    case SQ_QNP_UNKNOWN:
        return "Unknown";
    default:
        TL_FAIL("Unrecognised QNP version");
        return "Unknown";
    }
}

int32_t sq_qnp_version_parse(const char *text) {
    if (text == nullptr)
        return SQ_QNP_UNKNOWN;
    if (tl_string_equal(text, "None", TL_CASE_INSENSITIVE))
        return SQ_QNP_NONE;
    if (tl_string_equal(text, "QNP4", TL_CASE_INSENSITIVE))
        return SQ_QNP_4;
    // The text "Unknown" ends here too, so each enumerator's name parses back to the same number.
    return SQ_QNP_UNKNOWN;
}
