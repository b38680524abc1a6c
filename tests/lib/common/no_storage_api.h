// Test support: a storage interface call table with no storage behind it, for tests of
// the daemon's parts that start a context but never store or retrieve.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "pgn_context.h"

namespace no_storage {

inline uint32_t initialize(const char *, char **) { return 0; }
inline uint32_t finalize(char **) { return 0; }
inline const char *version() { return "test interface"; }
inline uint32_t free_text(char *message) {
    std::free(message);
    return 0;
}
inline const char *status_text(uint32_t) { return "status text"; }

inline const pgn::StorageApi kApi{initialize, finalize, version, free_text, status_text};

}  // namespace no_storage
