/*
 * Gathers the fill operations of the built-in format filters into one constant table, handed out
 * as a pointer to its first entry plus a length. Nothing is registered here: a caller steps
 * through the entries from index 0 up to the count and runs each fill on a registration record.
 */
#include "filters/sq_filter_builtin.h"

#include <iterator>

// Each built-in filter declares its fill operation in its own header; add the
// include and one line in the table, keeping the registration order above.
#include "filters/sq_filter_commvault.h"
#include "filters/sq_filter_cpio.h"
#include "filters/sq_filter_hpdp.h"
#include "filters/sq_filter_luminex.h"
#include "filters/sq_filter_mtf.h"
#include "filters/sq_filter_netappdump.h"
#include "filters/sq_filter_networker.h"
#include "filters/sq_filter_rman.h"
#include "filters/sq_filter_tar.h"
#include "filters/sq_filter_tsm.h"

static constexpr const char *AS_MODULE = "sq_filter_builtin";

namespace {

// Row position is the order a walk sees, so moving a row changes registration order.
constexpr sq_filter_builtin_entry BUILTIN_FILTERS[] = {
    {"tar", sq_filter_tar_fill},
    {"commvault", sq_filter_commvault_fill},
    {"networker", sq_filter_networker_fill},
    {"tsm", sq_filter_tsm_fill},
    {"hpdp", sq_filter_hpdp_fill},
    {"rman2K", sq_filter_rman2K_fill},
    {"rman4K", sq_filter_rman4K_fill},
    {"rman8K", sq_filter_rman8K_fill},
    {"rman16K", sq_filter_rman16K_fill},
    {"rman32K", sq_filter_rman32K_fill},
    {"cpio_newc", sq_filter_cpio_newc_fill},
    {"netappdump", sq_filter_netappdump_fill},
    {"mtf", sq_filter_mtf_fill},
    {"luminex", sq_filter_luminex_fill},
};

}  // namespace

const sq_filter_builtin_entry *sq_filter_builtin_table() {
    (void)AS_MODULE;
    return BUILTIN_FILTERS;
}

// Taken from the array itself, so an added row is counted without further edits; the fourteen rows
// give valid indexes 0 to 13.
uwide sq_filter_builtin_count() { return std::size(BUILTIN_FILTERS); }
