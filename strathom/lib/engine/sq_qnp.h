// Differencing protocols (QNP versions): how a remote store sends its data.
// "None" sends every byte; "QNP4" sends chunklet hashes first and only the data the
// server lacks. Pure functions, any thread.
#pragma once

#include <cstdint>

enum : int32_t {
    SQ_QNP_NONE = 0,
    SQ_QNP_4 = 4,
    SQ_QNP_UNKNOWN = 0x7FFFFFFF,  // as a request: the best available
};

// "None", "QNP4" or "Unknown"; any other value asserts "Unrecognised QNP version".
const char *sq_qnp_version_name(int32_t version);
// SQ_QNP_NONE or SQ_QNP_4 for "None" or "QNP4" (ignoring case), else SQ_QNP_UNKNOWN.
int32_t sq_qnp_version_parse(const char *text);
