// Shared by the store benchmarks: settings of a small store (64 KiB cluster bodies,
// chunklets of 256 B to `maximum_chunklet` around a 1 KiB mean, one work-queue thread).
#pragma once

#include <cstdint>

#include "settings/sq_settings.h"

// A new settings object (the caller's).
inline sq_settings *bench_small_store_settings(int64_t maximum_chunklet = 4096) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 256);
    sq_settings_set_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
    sq_settings_set_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, maximum_chunklet);
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH, maximum_chunklet);
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4096);
    return settings;
}
