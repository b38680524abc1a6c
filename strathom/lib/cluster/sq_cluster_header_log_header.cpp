#include "cluster/sq_cluster_header_log_header.h"

#include <cstring>

#include "base/assertion.h"
#include "hash/sf_md5.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace {

constexpr uwide kDigestedBytes = 56;

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

void sq_cluster_header_log_write_entry_header(uint8_t *destination, const sq_cluster_header_log_entry_t *record) {
    TL_ASSERT(record->flags == 0 || record->flags == SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED,
              "Log header flags are incorrect, flags = 0x%x.", record->flags);
    memset(destination, 0, SQ_CLUSTER_HEADER_LOG_HEADER_SIZE);
    put_u64(destination, record->position);
    put_u64(destination + 8, record->time_stamp);
    put_u32(destination + 16, record->cluster);
    put_u32(destination + 20, record->rewrite_count);
    put_u32(destination + 24, record->flags);
    uint8_t digest[16];
    sf_md5_digest_buffer(destination, kDigestedBytes, digest);
    memcpy(destination + kDigestedBytes, digest, 8);
}

bool sq_cluster_header_log_read_entry_header(const uint8_t *source, log_t *log, sq_cluster_header_log_entry_t *record) {
    (void)log;
    uint8_t digest[16];
    sf_md5_digest_buffer(source, kDigestedBytes, digest);
    if (memcmp(digest, source + kDigestedBytes, 8) != 0)
        return false;
    // Bytes from disk: a flags value that no writer produces is damage, not misuse.
    const uint32_t flags = get_u32(source + 24);
    if (flags != 0 && flags != SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED)
        return false;
    uwide consumed = 0;
    record->position = get_u64(source);
    record->time_stamp = get_u64(source + 8);
    record->cluster = get_u32(source + 16);
    record->rewrite_count = get_u32(source + 20);
    record->flags = get_u32(source + 24);
    consumed = 28 + 28;  // the fields and the zero bytes
    memcpy(record->digest, source + kDigestedBytes, 8);
    consumed += 8;
    TL_ASSERT(consumed == SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, "Log header size is incorrect.");
    return true;
}
