// Shared parts of the cluster fuzz targets: the requirement check, a quiet log, the
// store configurations, sample clusters, row reads, the error rule and the sealing of
// compressed elements.
#pragma once

#include "fuzz_support.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "engine/sq_states.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"

namespace fuzz_cluster {

// A log callback that drops everything.
inline void quiet(void *, log_level, const char *, const char *, const char *, const char *, int, const char *) {}

// A log that says nothing.
inline log_t *quiet_log() {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, quiet, nullptr);
    return log;
}

// The settings, states and cluster context of one store configuration; short slots
// and 512-byte transfer units keep inputs small.
struct store_t {
    sq_settings *settings;
    sq_states *states;
    sq_cluster_context_t *context;
    uwide size;  // serialised header bytes of one slot
};

inline store_t make_store(int64_t body_size, int64_t mean, int64_t maximum, int64_t compression) {
    store_t s{};
    s.settings = sq_settings_create();
    sq_settings_set_integer(s.settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, body_size);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, mean);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 1);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, maximum);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_COMPRESSION_FUNCTION, compression);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE, 512);
    s.states = sq_states_create();
    sq_states_set(s.states, SQ_STATES_INTEGRITY_TAG, 0x5EED);
    s.context = sq_cluster_context_create(s.settings);
    s.size = sq_cluster_header_slot_size(s.settings, s.states) - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
    return s;
}

// Adds `rows` sound chunklets to `cluster`, made from `seed`: row k is
// `min_length` + (seed * 131 + k * 977) % `spread` bytes long, compressible when k is
// even, and referenced 1 + k % `references` times; then rounds the body.
inline void fill_sample(sq_cluster_t *cluster, const sq_settings *settings, uint32_t rows, uint32_t seed,
                        uint32_t min_length, uint32_t spread, uint32_t references) {
    sg_instance *signature = sg_create(sq_settings_get_hash_signature_type(settings));
    std::vector<uint8_t> chunk;
    for (uint32_t k = 0; k < rows; k++) {
        chunk.assign(min_length + (seed * 131 + k * 977) % spread, 0);
        uint32_t x = seed * 7919 + k;
        for (size_t i = 0; i < chunk.size(); i++) {
            x = x * 1103515245 + 12345;
            chunk[i] = (k % 2 == 0) ? uint8_t("abcabd"[(i / 5 + k) % 6]) : uint8_t(x >> 16);
        }
        chunk[0] = uint8_t(k);
        chunk[1] = uint8_t(seed);
        std::vector<uint8_t> hash(sg_width(signature));
        sg_digest_buffer(signature, chunk.data(), chunk.size(), hash.data());
        (void)sq_cluster_add_stored(cluster, nullptr, SQ_CLUSTER_OWN_COMPRESSION, chunk.data(),
                                    uint32_t(chunk.size()), uint32_t(chunk.size()), hash.data(), 0,
                                    1 + k % references, nullptr);
    }
    sg_destroy(signature);
    sq_cluster_round_body(cluster);
}

// Reads row `row` of a complete cluster into an exact-size buffer of room for its
// longest element: the read's error, and in `*request` what it gave.
inline errstack_t *read_row(sq_cluster_t *cluster, log_t *log, sq_cluster_context_t *context, bool decompress,
                            uint32_t row, std::vector<uint8_t> &buffer, sq_cluster_read_request_t *request) {
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_get_chunklet(cluster, row, &entry);
    const uint64_t maximum = cluster->max_chunklet_length + SQ_CLUSTER_ELEMENT_HEADER_SIZE;
    buffer = std::vector<uint8_t>(std::max<uint64_t>(maximum, entry.serialised_length));  // a new allocation
    *request = {};
    request->buffer = buffer.data();
    request->capacity = buffer.size();
    request->row = row;
    return sq_cluster_get_chunklets_data(cluster, log, decompress ? ~tl_compress_set_t{0} : 0, context, request, 1);
}

// A refusal must carry the corrupt code (or the unknown-algorithm code of a block
// the build cannot decode).
inline void expect_corrupt(errstack_t *error) {
    if (error == nullptr)
        return;
    const int32_t code = es_get_code(error);
    require(code == SQ_ERROR_CORRUPT || code == COMPRESS_ERROR_ALGORITHM);
    es_destroy(error);
}

// Walks the body as elements; every compressed element whose block fits gets a sound
// header CRC and compressed CRC (no uncompressed CRC) over its bytes as they stand.
inline void seal_blocks(uint8_t *body, uwide size, uint32_t maximum) {
    uwide at = 0;
    while (at + 4 <= size) {
        const uint32_t word = en_get_le32(body + at);
        if (word == SQ_CLUSTER_COMPRESSED_MARKER && at + 4 + COMPRESS_HEADER_SIZE <= size) {
            uint8_t *block = body + at + 4;
            compress_header header;
            errstack_t *error = compress_header_read(&header, block, size - at - 4, false);
            if (error != nullptr) {
                es_destroy(error);
                at++;
                continue;
            }
            const uint32_t version = compress_header_version(&header);
            const uint32_t algorithm = compress_header_algorithm(&header);
            const uwide compressed = compress_header_compressed_length(&header);
            const uwide uncompressed = compress_header_uncompressed_length(&header);
            compress_header_retire(&header);
            if ((version != 2 && version != 3) || compressed > size - at - 4 - COMPRESS_HEADER_SIZE) {
                at++;
                continue;
            }
            compress_header_init(&header, version, algorithm, 0);
            compress_header_set(&header, version, algorithm != 0, false, true, nullptr, uncompressed,
                                block + COMPRESS_HEADER_SIZE, compressed);
            compress_header_write(&header, block);
            compress_header_retire(&header);
            at += 4 + COMPRESS_HEADER_SIZE + compressed;
        } else if (word != 0 && word <= maximum) {
            at += 4 + uwide(word);
        } else {
            at++;
        }
    }
}

}  // namespace fuzz_cluster
