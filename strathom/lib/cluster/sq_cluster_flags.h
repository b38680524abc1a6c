// Cluster flags: one byte of single-bit flags per cluster. The cluster table keeps
// 0x01 to 0x20 on disk; 0x40 travels with cluster headers only. Bit 0x80 is not a
// flag. Stateless; any thread.
#pragma once

#include <cstdint>

enum : uint8_t {
    SQ_CLUSTER_FLAG_NORMAL = 0x00,
    SQ_CLUSTER_FLAG_SKIP_REUSE = 0x01,
    SQ_CLUSTER_FLAG_SKIPPED_COMPACTION = 0x02,
    SQ_CLUSTER_FLAG_SKIPPED_COMPRESSION = 0x04,
    SQ_CLUSTER_FLAG_SKIPPED_DEDUPE = 0x08,
    SQ_CLUSTER_FLAG_CORRUPT = 0x10,
    SQ_CLUSTER_FLAG_VERIFIED = 0x20,
    SQ_CLUSTER_FLAG_RCVOL = 0x40,
    SQ_CLUSTER_FLAG_INVALID = 0x80,
};

// A non-zero byte with bit 0x80 set asserts "Unknown cluster flags." (module
// "sq_cluster_flags").
void sq_cluster_flags_check(uint8_t flags);
// The name of exactly one flag value ("Normal" for 0); "Unknown" for anything else,
// combinations included. The text is static.
const char *sq_cluster_flag_name(uint8_t flag);
