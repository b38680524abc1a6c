#include "maintenance/sq_repair_cluster.h"

#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "log/log.h"

static constexpr const char *AS_MODULE = "sq_repair_cluster";

errstack_t *sq_repair_cluster_chunklets(sq_strathom *, sq_cluster_view_t *view, uint32_t cluster, log_t *log,
                                        uint32_t *repaired) {
    if (repaired != nullptr)
        *repaired = 0;
    sq_cluster_t *checked_out = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, cluster, 0, &checked_out);
    if (error != nullptr)
        return error;
    uint32_t corrupt = 0;
    const uint32_t rows = sq_cluster_get_chunklet_count(checked_out);
    for (uint32_t row = 0; row < rows; ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(checked_out, row, &entry);
        if ((entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0 && entry.reference_count > 0)
            ++corrupt;
    }
    if (corrupt > 0)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster %u has %u corrupt referenced chunklets and no other copy of them was found.",
                            cluster, corrupt);
    return sq_cluster_view_check_in(view, log, checked_out, 0);
}
