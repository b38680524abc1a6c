// Shared by the maintenance benchmarks: a store filled with small BLOBs whose every
// other chunklet comes from a shared pool, so that reference counts above 1, and
// chunklets only one BLOB holds, are both common.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "maintenance/sq_flush.h"

struct bench_shared_blobs_t {
    uint32_t per_blob = 4;   // chunklets per BLOB
    uint32_t length = 512;   // bytes per chunklet
    uint32_t shared = 1000;  // chunklets in the shared pool
};

// Stores `count` BLOBs tagged with their index in one transaction, then flushes.
inline void bench_store_shared_blobs(sq_strathom *store, uint64_t count, const bench_shared_blobs_t &shape = {}) {
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
    sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(store));
    std::vector<uint8_t> hash(sg_width(signature));
    const std::vector<uint8_t> shared = tl_bench_buffer(size_t(shape.shared) * shape.length);
    std::vector<uint8_t> unique(shape.length);
    for (uint64_t b = 0; b < count; ++b) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        sq_parsed_store_t *ps = nullptr;
        tl_bench_must(sq_store_parsed_start(transaction, &options, bench_log(), &ps));
        for (uint32_t i = 0; i < shape.per_blob; ++i) {
            const uint8_t *data = nullptr;
            if (i % 2 == 0) {
                data = shared.data() + ((b * 7 + i) % shape.shared) * shape.length;
            } else {
                for (uint32_t k = 0; k < shape.length; k += 8) {
                    const uint64_t word = (b * shape.per_blob + i) * 0x9E3779B97F4A7C15ull + k;
                    std::memcpy(unique.data() + k, &word, 8);
                }
                data = unique.data();
            }
            sg_digest_buffer(signature, data, shape.length, hash.data());
            sq_parsed_chunklet c{};
            sq_parsed_chunklet_init_checked(&c, data, shape.length, 0, shape.length, shape.length, 0, 0, 0,
                                            hash.data(), hash.size());
            tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
        }
        std::vector<uint8_t> tag(sq_strathom_get_tag_width(store), 0);
        std::memcpy(tag.data(), &b, sizeof(b) < tag.size() ? sizeof(b) : tag.size());
        tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag.data()));
        sq_store_parsed_destroy(ps, bench_log());
    }
    sg_destroy(signature);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    tl_bench_must(sq_strathom_flush(store, SQ_FLUSH_ALL, bench_log()));
}
