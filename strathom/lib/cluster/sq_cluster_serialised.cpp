// The serialised cluster header of a whole cluster: writing it from a cluster,
// loading it into one, and dumping a cluster into a quarantine event. The header-only
// parts (slot size, digest check) live in sq_cluster_header.cpp.
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_header.h"
#include "hash/sf_md5.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_cluster_header";

namespace {

// Both the writer and the loader demand room for two digests behind the summary before they touch
// the buffer.
constexpr uwide DIGEST = SF_MD5_DIGEST_SIZE;

// The slot size counts the log entry header too, which is not part of the serialised form, so it
// is taken off here. Writer and loader both insist on exactly this length, and it depends on the
// settings and states of the cluster.
uwide serialised_size(const sq_cluster_t *cluster) {
    return sq_cluster_header_slot_size(cluster->settings, cluster->states) - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
}

// Attaches `size` bytes under `name`; on failure pushes the attaching message.
[[nodiscard]] errstack_t *attach(tl_quarantine_event_t *event, log_t *log, const char *name, const void *data,
                                 uint64_t size) {
    errstack_t *error = nullptr;
    // The attach call takes a 32-bit size. Without this test the cast below would cut a size such
    // as 0x100000001 down to 1 and attach a single byte.
    if (size > 0xFFFFFFFF)
        error = es_create(SQ_ERROR_INTERNAL, "%s is too large to attach.", name);
    else
        error = tl_quarantine_event_attach(event, log, name, data, static_cast<uint32_t>(size));
    if (error != nullptr)
        es_push(error, "Error attaching %s to quarantine event.", name);
    return error;
}

}  // namespace

// Writes the fixed summary fields little-endian, digests them, then lets the chunklet table fill
// the rest of the buffer. The caller supplies a buffer of exactly the serialised size.
void sq_cluster_header_write_summary(sq_cluster_t *cluster, uint8_t *destination, uwide length) {
    // Only the value 1 chooses the full check; with other values the light one runs.
    bool extra = sq_settings_get_integer(cluster->settings, SQ_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING) == 1;
    sq_cluster_check(cluster, extra ? SQ_CLUSTER_CHECK_FULL : SQ_CLUSTER_CHECK_LIGHT);
    // The second condition keeps the subtraction of the summary size further down from wrapping
    // and leaves space for two digests.
    if (length != serialised_size(cluster) || length < SQ_CLUSTER_SERIALISED_SUMMARY_SIZE + 2 * DIGEST) {
        TL_FAIL("Serialised header buffer has the wrong size.");
        return;
    }
    sq_cluster_header_t *header = cluster->header;
    sq_cluster_chunklets_t *table = header->chunklets;
    en_put_le32(destination + SQ_CLUSTER_SERIALISED_NUMBER, header->number);
    en_put_le32(destination + SQ_CLUSTER_SERIALISED_COUNT, table->count);
    en_put_le32(destination + SQ_CLUSTER_SERIALISED_INTEGRITY_TAG, header->integrity_tag);
    en_put_le32(destination + SQ_CLUSTER_SERIALISED_PLACEHOLDERS, table->placeholder_count);
    en_put_le64(destination + SQ_CLUSTER_SERIALISED_GENERATION, header->generation);
    en_put_le32(destination + SQ_CLUSTER_SERIALISED_BODY_LENGTH, static_cast<uint32_t>(cluster->body_length));
    // The gap between the last field and the digest is zeroed so that the digest does not depend
    // on what the buffer held before.
    memset(destination + 28, 0, SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST - 28);
    // Covers the bytes in front of the digest's own position, so every summary field has to be in
    // place by now.
    sf_md5_digest_buffer(destination, SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST,
                         destination + SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST);
    sq_cluster_chunklets_serialise(table, destination + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                   length - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE);
}

// Replaces the contents of the cluster in steps: reset, rows, body length, generation. The length
// fields are accepted only after the rows have loaded, because they are judged against the end of
// the last row.
errstack_t *sq_cluster_load_serialised(sq_cluster_t *cluster, const uint8_t *serialised, uwide length) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    if (length != serialised_size(cluster) || length < SQ_CLUSTER_SERIALISED_SUMMARY_SIZE + 2 * DIGEST)
        return es_create(SQ_ERROR_CORRUPT, "Serialised cluster header has %llu bytes, expected %llu.",
                         static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(serialised_size(cluster)));
    uint32_t number = en_get_le32(serialised + SQ_CLUSTER_SERIALISED_NUMBER);
    // A failure further down returns without undoing this reset, so after an error the cluster
    // must not be used as if it still held its former contents.
    sq_cluster_reset(cluster, number, false);
    sq_cluster_header_t *header = cluster->header;
    sq_cluster_header_set_integrity_tag(header, en_get_le32(serialised + SQ_CLUSTER_SERIALISED_INTEGRITY_TAG));
    errstack_t *error = sq_cluster_header_load_rows(header, serialised + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                                    length - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                                                    en_get_le32(serialised + SQ_CLUSTER_SERIALISED_COUNT),
                                                    en_get_le32(serialised + SQ_CLUSTER_SERIALISED_PLACEHOLDERS));
    if (error != nullptr) {
        es_push(error, "Serialised header of cluster %u cannot be loaded.", number);
        return error;
    }

    const sq_cluster_chunklets_t *table = header->chunklets;
    // Summed in 64 bits, as a 32-bit offset plus a length could wrap and pass the limit below. The
    // last row stands for the end of all data, which relies on rows being in offset order.
    uint64_t data_end = 0;
    if (table->count > 0)
        data_end = static_cast<uint64_t>(sq_cluster_chunklets_get_offset(table, table->count - 1)) +
                   sq_cluster_chunklets_get_serialised_length(table, table->count - 1);
    // Rows reaching beyond any body this store makes are damage, not a cluster.
    if (data_end > cluster->max_body_size)
        return es_create(SQ_ERROR_CORRUPT,
                         "Chunklets of cluster %u end at %llu bytes, beyond the maximum body size %llu.", number,
                         static_cast<unsigned long long>(data_end),
                         static_cast<unsigned long long>(cluster->max_body_size));
    uint64_t body_length = en_get_le32(serialised + SQ_CLUSTER_SERIALISED_BODY_LENGTH);
    // A recorded length of zero with rows present means the length has to be derived: the data end
    // rounded up to whole body units. With a data end of 10000 and a unit of 4096 this gives 14095
    // / 4096 = 3 units, so 12288 bytes.
    if (body_length == 0 && table->count > 0)
        body_length = (data_end + cluster->body_unit - 1) / cluster->body_unit * cluster->body_unit;
    if (body_length < data_end)
        return es_create(SQ_ERROR_CORRUPT,
                         "Body for cluster %u is not large enough for the chunklets in the header. Expected %u "
                         "bytes, but it has %u bytes.",
                         number, static_cast<uint32_t>(data_end), static_cast<uint32_t>(body_length));
    cluster->body_length = body_length;
    cluster->recorded_body_size = body_length;
    sq_cluster_header_set_generation(header, en_get_le64(serialised + SQ_CLUSTER_SERIALISED_GENERATION));
    // Comes after the last header change of the load: the header now matches its serialised form
    // and counts as unmodified.
    sq_cluster_header_mark_unmodified(header);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    return nullptr;
}

// Attaches the header first and then, if the cluster is complete, the body as a second item. A
// failed header attachment ends the dump, so the body is not tried.
errstack_t *sq_cluster_attach_to_quarantine(sq_cluster_t *cluster, tl_quarantine_event_t *event, log_t *log,
                                            const char *prefix) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    uint32_t number = cluster->header->number;
    uwide slot = serialised_size(cluster) + SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
    rope_t *name = rope_create_printf("%s cluster header %u", prefix, number);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(slot));
    // The summary writer starts behind the log entry header, so without this the leading bytes of
    // the attachment would be uninitialised memory.
    memset(buffer, 0, slot);
    sq_cluster_header_write_summary(cluster, buffer + SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE,
                                    slot - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE);
    errstack_t *error = attach(event, log, rope_get_string(name), buffer, slot);
    // Buffer and name are released at once, which relies on the attach call being done with both
    // when it returns.
    mem_free(buffer);
    rope_destroy(name);
    if (error != nullptr || !sq_cluster_is_complete(cluster))
        return error;
    name = rope_create_printf("%s cluster body %u", prefix, number);
    // Must precede the attachment, which reads the body length that rounding leaves behind.
    sq_cluster_round_body(cluster);
    error = attach(event, log, rope_get_string(name), sq_cluster_body_get_bytes(cluster->body), cluster->body_length);
    rope_destroy(name);
    return error;
}
