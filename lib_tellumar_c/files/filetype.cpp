/*
 * Translates kind codes to names and key characters, and back, through one constant table. Lookups
 * by code pass the range check first; the reverse lookup scans the keys.
 */
#include "files/filetype.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "filetype";

namespace {

struct kind_row_t {
    char key;
    const char *name;
};

// Indexed by kind - 1.
constexpr kind_row_t kKinds[] = {
    {'D', "directory"},     {'F', "file"},           {'S', "symbolic link"}, {'V', "volatile file"},
    {'K', "registry key"},  {'A', "registry value"}, {'T', "socket"},
};

// Derived from the table, so a new row also widens the range ft_valid accepts.
constexpr uint32_t kKindCount = sizeof kKinds / sizeof kKinds[0];

}  // namespace

bool ft_valid(uint32_t kind) {
    uint32_t low = kind & 0xFF;
    return low >= 1 && low <= kKindCount;
}

const char *ft_name(ft_k kind) {
    if (!ft_valid(kind)) {
        TL_FAIL("Bad argument.");
        return "";
    }
    // Code 1 reads row 0; the check above keeps code 0 from indexing before the table.
    return kKinds[kind - 1].name;
}

char ft_ktc(ft_k kind) {
    if (!ft_valid(kind)) {
        TL_FAIL("ft_ktc: Bad argument.");
        return 0;
    }
    return kKinds[kind - 1].key;
}

ft_k ft_ctk(char key) {
    for (uint32_t i = 0; i < kKindCount; ++i) {
        if (kKinds[i].key == key)
            return static_cast<ft_k>(i + 1);
    }
    TL_FAIL("ft_ctk: Bad argument.");
    return 0;
}
