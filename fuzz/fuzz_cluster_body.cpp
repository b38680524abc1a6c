// libFuzzer target over header reconstruction: a cluster body file is disk input,
// damaged or hostile, and a lost header is rebuilt from it alone.
//
// Byte 0 steers the run (bit 0: which of two stores; bit 1: reads decompress every
// compressed row, else hand back blocks; bit 2: the CRCs of every compressed element
// met on a walk over the body are recomputed, so that damaged blocks get past them to
// the decoders and the element checks), the rest is the body. The header is rebuilt
// from the body (every element found becomes a row); a rebuild that succeeds must
// give a cluster that passes the full check, whose every row reads back whole, that
// verifies clean, and whose serialised header loads again and completes with the
// packed body. A refusal must carry the corrupt code (or the unknown-algorithm code of
// a block the build cannot decode). Every buffer is an exact-size heap copy, so that
// reading outside it is a crash under AddressSanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

#include "fuzz_cluster_support.h"

namespace {

using namespace fuzz_cluster;

constexpr size_t kMaxBody = 1 << 18;
constexpr uint32_t kNumber = 77;

store_t stores[2];
log_t *fuzz_log = nullptr;

// Reads every row of a rebuilt cluster: each must come back whole and hash right.
void read_rows(sq_cluster_t *cluster, sq_cluster_context_t *context, bool decompress) {
    const uint32_t count = sq_cluster_get_chunklet_count(cluster);
    for (uint32_t i = 0; i < count; i++) {
        std::vector<uint8_t> buffer;
        sq_cluster_read_request_t request;
        require(read_row(cluster, fuzz_log, context, decompress, i, buffer, &request) == nullptr);
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, i, &entry);
        if (request.compressed == 0)
            require(request.length == entry.stored_length);
        else
            require(request.length + SQ_CLUSTER_ELEMENT_HEADER_SIZE == entry.serialised_length);
    }
}

// A body of sound elements (compressed when the store compresses), rounded.
std::vector<uint8_t> sample_body(const store_t &s, uint32_t rows, uint32_t seed) {
    sq_cluster_t *cluster = sq_cluster_create(seed, true, s.settings, s.states);
    fill_sample(cluster, s.settings, rows, seed, 16, 2500, 1);
    const sq_cluster_body_t *body = sq_cluster_get_body(cluster);
    const uint8_t *bytes = sq_cluster_body_get_data(body);
    std::vector<uint8_t> out(bytes, bytes + sq_cluster_body_get_length(body));
    sq_cluster_destroy(cluster);
    return out;
}

// With FUZZ_SEED_DIR set, writes seed inputs there: sound bodies of both stores.
void write_seeds() {
    const char *directory = std::getenv("FUZZ_SEED_DIR");
    if (directory == nullptr)
        return;
    int n = 0;
    for (int which = 0; which < 2; which++) {
        for (uint32_t rows : {1u, 2u, 5u, 12u}) {
            std::vector<uint8_t> input(1, uint8_t(which | (rows % 2) << 1 | 4));
            std::vector<uint8_t> body = sample_body(stores[which], rows, 5 + rows);
            input.insert(input.end(), body.begin(), body.end());
            char name[4096];
            std::snprintf(name, sizeof name, "%s/seed-%02d", directory, n++);
            fuzz_write_file(name, input);
        }
    }
}

bool start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    fuzz_log = quiet_log();
    stores[0] = make_store(65536, 1024, 4096, 0);        // 2-byte length fields, stored elements
    stores[1] = make_store(131072, 2048, 70000, 2);      // 3-byte length fields, GZip
    write_seeds();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = start();
    (void)started;
    if (size < 1 || size > kMaxBody + 1)
        return 0;
    const uint8_t control = data[0];
    const store_t &s = stores[control & 1];
    const bool decompress = (control & 2) != 0;
    const bool seal = (control & 4) != 0;
    data++;
    size--;

    sq_cluster_body_t *body = nullptr;
    require(sq_cluster_body_create_sized(fuzz_log, "FUZZ", size, &body) == nullptr);
    if (size > 0)
        std::memcpy(sq_cluster_body_get_data(body), data, size);
    if (seal)
        seal_blocks(sq_cluster_body_get_data(body), size,
                    uint32_t(sq_settings_get_integer(s.settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)));
    sq_cluster_t *cluster = sq_cluster_create(kNumber, false, s.settings, s.states);
    errstack_t *error = sq_cluster_reconstruct_header(fuzz_log, kNumber, body, cluster, nullptr, nullptr, 0);
    if (error != nullptr) {
        expect_corrupt(error);  // the body is gone with the error
        sq_cluster_destroy(cluster);
        return 0;
    }
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    require(sq_cluster_get_number(cluster) == kNumber);
    require(sq_cluster_header_get_corrupt_count(sq_cluster_get_header(cluster)) == 0);
    read_rows(cluster, s.context, decompress);
    require(sq_cluster_verify(cluster, fuzz_log, s.context, decompress) == nullptr);

    // The rebuilt header, written and loaded again, completes with the packed body.
    sq_cluster_round_body(cluster);
    const uwide slot = sq_cluster_header_slot_size(s.settings, s.states) - SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE;
    std::vector<uint8_t> header(slot);
    sq_cluster_header_write_summary(cluster, header.data(), header.size());
    require(sq_cluster_header_check_serialised(s.settings, s.states, header.data(), header.size(), nullptr) ==
            kNumber);
    sq_cluster_t *loaded = sq_cluster_create(1, false, s.settings, s.states);
    require(sq_cluster_load_serialised(loaded, header.data(), header.size()) == nullptr);
    sq_cluster_body_t *copy = nullptr;
    const sq_cluster_body_t *packed = sq_cluster_get_body(cluster);
    require(sq_cluster_body_duplicate(packed, fuzz_log, "FUZZ", &copy) == nullptr);
    require(sq_cluster_complete(loaded, fuzz_log, nullptr, copy, false, nullptr) == nullptr);
    read_rows(loaded, s.context, !decompress);
    sq_cluster_destroy(loaded);
    sq_cluster_destroy(cluster);
    return 0;
}
