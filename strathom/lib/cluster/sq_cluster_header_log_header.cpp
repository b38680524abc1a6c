/*
 * Packs and unpacks the 64-byte header in front of a log entry, with the first 8 bytes of an MD5
 * over the other 56 as its corruption check. The writer hashes last, once those bytes are final.
 * The reader checks digest and flags first, so a record it rejects is left untouched.
 */
#include "cluster/sq_cluster_header_log_header.h"

#include <cstring>

#include "base/assertion.h"
#include "base/tl_endian.h"
#include "hash/sf_md5.h"

static constexpr const char *AS_MODULE = "sq_cluster_header_log";

namespace {

constexpr uwide kDigestedBytes = 56;

}  // namespace

void sq_cluster_header_log_write_entry_header(uint8_t *destination, const sq_cluster_header_log_entry_t *record) {
    TL_ASSERT(record->flags == 0 || record->flags == SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED,
              "Log header flags are incorrect, flags = 0x%x.", record->flags);
    // Bytes 28 to 55 hold no field but are hashed, so they are cleared first; leftovers there
    // would give equal records different digests.
    memset(destination, 0, SQ_CLUSTER_HEADER_LOG_HEADER_SIZE);
    en_put_le64(destination, record->position);
    en_put_le64(destination + 8, record->time_stamp);
    en_put_le32(destination + 16, record->cluster);
    en_put_le32(destination + 20, record->rewrite_count);
    en_put_le32(destination + 24, record->flags);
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
    const uint32_t flags = en_get_le32(source + 24);
    if (flags != 0 && flags != SQ_CLUSTER_HEADER_LOG_FLAG_REPAIRED)
        return false;
    uwide consumed = 0;
    record->position = en_get_le64(source);
    record->time_stamp = en_get_le64(source + 8);
    record->cluster = en_get_le32(source + 16);
    record->rewrite_count = en_get_le32(source + 20);
    record->flags = en_get_le32(source + 24);
    // The fields end at byte 28 (8 + 8 + 4 + 4 + 4), the zero bytes at 56 and the digest at 64.
    consumed = 28 + 28;  // the fields and the zero bytes
    memcpy(record->digest, source + kDigestedBytes, 8);
    consumed += 8;
    TL_ASSERT(consumed == SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, "Log header size is incorrect.");
    return true;
}
