// Progress figures the interface computes from the status records a store or a
// server sends: pure functions, no lock, no state.
#pragma once

#include "maintenance/sq_liberate.h"

// A liberate run's progress in percent, 0 to 100: whole batches count equally; within
// the current batch the clusters and, when the run reports them, the BLOBs filtered
// share it. The record may come from a peer: any values give a figure in range.
// `status.clusters_per_batch` must not be 0.
double dstx2_liberate_percent(const sq_liberate_status_t &status);
