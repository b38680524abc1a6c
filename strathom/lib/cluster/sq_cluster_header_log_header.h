// The 64-byte entry header in front of every entry of the cluster header log, and
// the record format of the cluster header index (all integers little-endian):
//   0 u64 log position | 8 u64 time stamp | 16 u32 cluster | 20 u32 rewrite count |
//   24 u32 flags (0 or 1) | 28..55 zero | 56 first 8 bytes of MD5(bytes 0..55).
// Stateless; any thread.
#pragma once

#include <cstdint>

struct log_t;

constexpr uint32_t SQ_CLUSTER_HEADER_LOG_HEADER_SIZE = 64;
// Flags value of an entry the log rewrote after repairing its header or number.
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED = 1;

struct sq_cluster_header_log_entry_t {
    uint64_t position;    // slot of the header log that holds the entry
    uint64_t time_stamp;  // running count of entries written
    uint32_t cluster;     // never 0 for a real entry
    uint32_t rewrite_count;
    uint32_t flags;       // 0 or SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED
    uint8_t digest[8];    // filled by the reader
};

// Writes the 64 bytes at `destination` from the record's five fields. Flags other
// than 0 or 1 assert "Log header flags are incorrect, flags = 0x%x." (module
// "sq_cluster_header_log").
void sq_cluster_header_log_write_entry_header(uint8_t *destination, const sq_cluster_header_log_entry_t *record);
// False (the entry is corrupt) when the digest bytes do not match or the flags are
// neither 0 nor 1; otherwise fills the record and returns true.
bool sq_cluster_header_log_read_entry_header(const uint8_t *source, log_t *log, sq_cluster_header_log_entry_t *record);
