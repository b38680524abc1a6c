// libFuzzer target over the serialised cluster header: a header log slot is disk
// input, damaged or hostile.
//
// Byte 0 steers the run, the next S bytes (S the serialised header size of the
// chosen store, zero-padded) are the header, anything after them feeds a body:
//  - bits 0-1: unless 0, the three MD5 digests are recomputed over the fuzzed content
//    first, so that most inputs get past the digest checks to the row rules;
//  - bit 2: which of two stores (two field widths, compression on or off);
//  - bit 3: a loaded header is also completed with a body of its body length (bit 4:
//    with repair), verified and read row by row;
//  - bit 5: reads decompress every compressed row, else hand back blocks;
//  - bit 6: the CRCs of the compressed elements of the body are recomputed first.
// The header is loaded into a cluster whatever the digest check says (digests only
// catch accidents). A header that loads must pass the full check, serialise back to
// the same rows, and load again. Every error must carry the corrupt code (or the
// unknown-algorithm code of a block the build cannot decode). Every buffer is an
// exact-size heap copy, so that reading outside it is a crash under AddressSanitizer.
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
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

#include "fuzz_cluster_support.h"

namespace {

using namespace fuzz_cluster;

constexpr uwide DIGEST = SF_MD5_DIGEST_SIZE;

store_t stores[2];
log_t *fuzz_log = nullptr;

// Recomputes the summary, reference and main digests over the content as it stands.
// The reference part is as long as the count says, when it fits.
void seal(uint8_t *b, uwide size) {
    sf_md5_digest_buffer(b, SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST, b + SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST);
    const uint64_t count = en_get_le32(b + SQ_CLUSTER_SERIALISED_COUNT);
    uint8_t *part = b + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE;
    const uwide length = size - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE;
    const uint64_t references = 4 * count;
    if (references + 2 * DIGEST > length)
        return;
    sf_md5_digest_buffer(part, references, part + references);
    const uint64_t rows = references + DIGEST;
    sf_md5_digest_buffer(part + rows, length - DIGEST - rows, part + length - DIGEST);
}

// Reads every row of a complete cluster; a row must come back whole or be refused.
void read_rows(sq_cluster_t *cluster, sq_cluster_context_t *context, bool decompress) {
    const uint32_t count = sq_cluster_get_chunklet_count(cluster);
    for (uint32_t i = 0; i < count; i++) {
        std::vector<uint8_t> buffer;
        sq_cluster_read_request_t request;
        errstack_t *error = read_row(cluster, fuzz_log, context, decompress, i, buffer, &request);
        if (error == nullptr)
            require(request.length <= buffer.size());
        expect_corrupt(error);
    }
}

// A complete cluster of `rows` chunklets (compressible or not by seed), its body rounded.
sq_cluster_t *sample_cluster(const store_t &s, uint32_t rows, uint32_t seed) {
    sq_cluster_t *cluster = sq_cluster_create(seed, true, s.settings, s.states);
    fill_sample(cluster, s.settings, rows, seed, 64, 3000, 3);
    return cluster;
}

// With FUZZ_SEED_DIR set, writes seed inputs there (sound clusters of both stores).
void write_seeds() {
    const char *directory = std::getenv("FUZZ_SEED_DIR");
    if (directory == nullptr)
        return;
    int n = 0;
    for (int which = 0; which < 2; which++) {
        for (uint32_t rows : {0u, 1u, 3u, 9u}) {
            sq_cluster_t *cluster = sample_cluster(stores[which], rows, 11 + rows);
            std::vector<uint8_t> input(1 + stores[which].size);
            input[0] = uint8_t(1 | which << 2 | 0x08 | (rows % 2) << 5 | 0x40);
            sq_cluster_header_write_summary(cluster, input.data() + 1, stores[which].size);
            const sq_cluster_body_t *body = sq_cluster_get_body(cluster);
            const uint8_t *bytes = sq_cluster_body_get_data(body);
            input.insert(input.end(), bytes, bytes + sq_cluster_body_get_length(body));
            char name[4096];
            std::snprintf(name, sizeof name, "%s/seed-%02d", directory, n++);
            fuzz_write_file(name, input);
            sq_cluster_destroy(cluster);
        }
    }
}

bool start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    fuzz_log = quiet_log();
    stores[0] = make_store(65536, 1024, 4096, 0);         // 2-byte length fields
    stores[1] = make_store(1 << 20, 8192, 70000, 2);      // 3-byte length fields, GZip
    write_seeds();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = start();
    (void)started;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const store_t &s = stores[(control >> 2) & 1];
    const bool sealed = (control & 3) != 0;
    const bool with_body = (control & 0x08) != 0;
    const bool repair = (control & 0x10) != 0;
    const bool decompress = (control & 0x20) != 0;
    const bool seal_body = (control & 0x40) != 0;
    data++;
    size--;

    std::vector<uint8_t> header(s.size, 0);
    const size_t taken = std::min(size, s.size);
    if (taken > 0)
        std::memcpy(header.data(), data, taken);
    const uint8_t *rest = data + taken;
    const size_t rest_size = size - taken;
    if (sealed)
        seal(header.data(), header.size());

    const char *failed = nullptr;
    const uint32_t number = sq_cluster_header_check_serialised(s.settings, s.states, header.data(), header.size(),
                                                               &failed);
    // Sealed with a count whose reference part fits, the digests hold.
    const uint64_t count = en_get_le32(header.data() + SQ_CLUSTER_SERIALISED_COUNT);
    if (sealed && 4 * count + 2 * DIGEST <= s.size - SQ_CLUSTER_SERIALISED_SUMMARY_SIZE)
        require(failed == nullptr);
    require(failed == nullptr ? number == en_get_le32(header.data()) : number == 0);

    sq_cluster_t *cluster = sq_cluster_create(1, false, s.settings, s.states);
    errstack_t *error = sq_cluster_load_serialised(cluster, header.data(), header.size());
    if (error != nullptr) {
        expect_corrupt(error);
        sq_cluster_destroy(cluster);
        return 0;
    }
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    sq_cluster_header_check(sq_cluster_get_header(cluster), TL_CHECK_FULL);

    // Written back: the same summary fields and rows; loaded again: the same bytes.
    std::vector<uint8_t> written(s.size, 0xCC);
    sq_cluster_header_write_summary(cluster, written.data(), written.size());
    // (A header loaded unchecked may carry a wrong main digest; loading it is the
    // caller's mistake, so only a checked one must write back checkable.)
    if (failed == nullptr)
        require(sq_cluster_header_check_serialised(s.settings, s.states, written.data(), written.size(), nullptr) ==
                en_get_le32(header.data()));
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    const uwide rows_end = SQ_CLUSTER_SERIALISED_SUMMARY_SIZE + 4 * uwide(table->count) + DIGEST +
                           (uwide(table->count) + table->placeholder_count) * table->entry_size;
    require(std::memcmp(written.data(), header.data(), 24) == 0);
    require(std::memcmp(written.data() + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE,
                        header.data() + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE, 4 * uwide(table->count)) == 0);
    const uwide rows_start = SQ_CLUSTER_SERIALISED_SUMMARY_SIZE + 4 * uwide(table->count) + DIGEST;
    require(std::memcmp(written.data() + rows_start, header.data() + rows_start, rows_end - rows_start) == 0);
    {
        sq_cluster_t *again = sq_cluster_create(2, false, s.settings, s.states);
        error = sq_cluster_load_serialised(again, written.data(), written.size());
        require(error == nullptr);
        std::vector<uint8_t> rewritten(s.size, 0x33);
        sq_cluster_header_write_summary(again, rewritten.data(), rewritten.size());
        if (failed == nullptr)
            require(rewritten == written);
        sq_cluster_destroy(again);
    }

    // With a body of the length the header records, from the rest of the input.
    const uint64_t body_length = std::min<uint64_t>(sq_cluster_get_body_length(cluster), 2 * cluster->max_body_size);
    if (with_body) {
        sq_cluster_body_t *body = nullptr;
        error = sq_cluster_body_create_sized(fuzz_log, "FUZZ", body_length, &body);
        require(error == nullptr);
        uint8_t *bytes = sq_cluster_body_get_data(body);
        if (body_length > 0)
            std::memset(bytes, SQ_CLUSTER_PAD_BYTE, body_length);
        if (rest_size > 0 && body_length > 0)
            std::memcpy(bytes, rest, std::min<uint64_t>(rest_size, body_length));
        if (seal_body)
            seal_blocks(bytes, body_length, uint32_t(cluster->max_chunklet_length));
        error = sq_cluster_complete(cluster, fuzz_log, nullptr, body, repair, nullptr);
        if (error != nullptr) {
            expect_corrupt(error);
            sq_cluster_body_destroy(body);
        } else {
            sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
            read_rows(cluster, s.context, decompress);
            expect_corrupt(sq_cluster_verify(cluster, fuzz_log, s.context, decompress));
            sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
            read_rows(cluster, s.context, !decompress);
        }
    }
    sq_cluster_destroy(cluster);
    return 0;
}
