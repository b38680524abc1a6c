// The table of filters built into the library: each filter's fill operation, in the
// fixed registration order (tar, commvault, networker, tsm, hpdp, rman2K, rman4K,
// rman8K, rman16K, rman32K, cpio_newc, netappdump, mtf, luminex). The filter
// library's start-up walks it (sq_filter_library.h).
#pragma once

#include "base/tl_types.h"
#include "filters/sq_filter.h"

// Fills one registration; the record is zeroed once before the walk, not per filter,
// so a fill operation sets every field it relies on.
typedef void (*sq_filter_fill_fn)(sq_filter_registration *registration);

struct sq_filter_builtin_entry {
    const char *name;   // the name the fill operation registers (for diagnostics)
    sq_filter_fill_fn fill;
};

// The table and its length; constant.
const sq_filter_builtin_entry *sq_filter_builtin_table();
uwide sq_filter_builtin_count();
