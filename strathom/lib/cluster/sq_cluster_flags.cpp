/*
 * Validates the flag byte of a cluster and gives the display name of a single flag value, without
 * keeping any state.
 */
#include "cluster/sq_cluster_flags.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_cluster_flags";

void sq_cluster_flags_check(uint8_t flags) {
    // Only bit 0x80 is tested, so the combination 0x30 passes and 0x81 asserts.
    TL_ASSERT(flags == 0 || (flags & SQ_CLUSTER_FLAG_INVALID) == 0, "Unknown cluster flags.");
}

const char *sq_cluster_flag_name(uint8_t flag) {
    // The whole byte is compared, so 0x30 is "Unknown" although 0x10 and 0x20 each have a name.
    switch (flag) {
    case SQ_CLUSTER_FLAG_NORMAL:
        return "Normal";
    case SQ_CLUSTER_FLAG_SKIP_REUSE:
        return "Skip Reuse";
    case SQ_CLUSTER_FLAG_SKIPPED_COMPACTION:
        return "Skipped compaction";
    case SQ_CLUSTER_FLAG_SKIPPED_COMPRESSION:
        return "Skipped compression";
    case SQ_CLUSTER_FLAG_SKIPPED_DEDUPE:
        return "Skipped dedupe";
    case SQ_CLUSTER_FLAG_CORRUPT:
        return "Corrupt";
    case SQ_CLUSTER_FLAG_VERIFIED:
        return "Verified";
    case SQ_CLUSTER_FLAG_RCVOL:
        return "RCVOL";
    default:
        return "Unknown";
    }
}
