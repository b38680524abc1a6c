// Reading a stored BLOB back through a retrieve stream: sequential reads of 1 MiB
// (unbuffered and buffered), asynchronous requests of 1 MiB and 16 MiB, and random
// reads of 4 KiB to 1 MiB. The BLOB is 64 MiB of distinct 4 KiB chunklets in 64 KiB
// cluster bodies, read back from the store's files after a reopen (the page cache
// holds them). The baseline copies the same bytes out of memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_retrieve_requests.h"
#include "bench_store.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

// Must divide kBlob exactly, because the store loop takes a full piece at each step: 64 MiB / 4096
// gives 16,384 chunklets.
constexpr uint64_t kChunklet = 4096;
constexpr uint64_t kBlob = 64ull << 20;
constexpr uint8_t kTag = 0x42;

// The data stays in memory after it is stored, as the source for the copy baseline. The store and
// transaction handles are shared by every stream opened here.
struct Fixture {
    sq_strathom *store = nullptr;
    sq_transaction *transaction = nullptr;
    std::vector<uint8_t> data;
};

// Stores the BLOB once per run and keeps the store open on a transaction.
Fixture &fixture() {
    // Runs on the first call alone, which each benchmark makes ahead of its timing loop. Unlike
    // the parsed store path, this builds the BLOB by hand: each piece goes into a cluster, the
    // BLOB records where it went, and the BLOB is stored last.
    static Fixture made = [] {
        Fixture f;
        es_initialise();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        const std::string root = tl_bench_temp_path("store") + "/";
        sq_settings *settings = bench_small_store_settings(kChunklet);
        tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &f.store, nullptr));
        tl_bench_must(sq_transaction_start(f.store, bench_log(), &f.transaction));
        f.data = tl_bench_buffer(kBlob);
        sq_cluster_view_t *view = sq_transaction_get_cluster_view(f.transaction);
        // The type comes from the store, so the hashes made here are of the kind it is set up for.
        sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(f.store));
        const uint64_t width = sq_strathom_get_hash_width(f.store);
        // Takes the larger of the two widths, since the digest writes sg_width bytes while the
        // store is told to use width bytes. A 32-byte digest with a 20-byte store width needs 32;
        // in the opposite case the tail stays zero.
        std::vector<uint8_t> hash(sg_width(signature) > width ? sg_width(signature) : width);
        sq_blob_tree_t *tree = sq_strathom_get_blob_tree(f.store);
        sq_blob_t *blob = nullptr;
        tl_bench_must(sq_blob_tree_new_blob(tree, bench_log(), width, false, &blob));
        for (uint64_t offset = 0; offset < kBlob; offset += kChunklet) {
            const uint8_t *piece = f.data.data() + offset;
            sg_digest_buffer(signature, piece, kChunklet, hash.data());
            sq_cluster_t *cluster = nullptr;
            bool has = false;
            tl_bench_must(sq_cluster_view_get_store_cluster(view, bench_log(), hash.data(), true, &cluster, &has));
            // Added only when the view does not already report the chunklet as present. This call
            // returns a bool instead of an error stack, so failure is handled by aborting.
            if (!has && !sq_cluster_add_stored(cluster, sq_strathom_get_statistics(f.store), 0, piece, kChunklet,
                                               kChunklet, hash.data(), 0, 1, bench_log()))
                std::abort();
            // Read while the cluster is still checked out, because the BLOB entry below needs the
            // number after the check-in.
            const uint32_t number = sq_cluster_get_number(cluster);
            tl_bench_must(sq_cluster_view_check_in(view, bench_log(), cluster, 0));
            // Ties this offset of the BLOB to the cluster number and hash, which is what lets a
            // later read find the piece.
            tl_bench_must(sq_blob_add_chunklet(blob, offset, number, 0, hash.data(), width, kChunklet, kChunklet, 0,
                                               bench_log()));
        }
        sg_destroy(signature);
        // The BLOB now covers the range from 0 to kBlob without gaps, so the partial mark is
        // cleared before it is stored.
        sq_blob_set_flag(blob, bench_log(), SQ_BLOB_FLAG_PARTIAL, false);
        // Must be the same tag that open_stream builds, or the streams would ask for another BLOB.
        sq_blob_set_tag(blob, std::vector<uint8_t>(sq_strathom_get_tag_width(f.store), kTag).data());
        tl_bench_must(sq_blob_tree_store_blob(tree, view, false, blob, SQ_BLOB_LOCK_WRITE, bench_log()));
        sq_blob_destroy(blob);
        // Comes after the BLOB is in the tree, so that chunklets and BLOB are committed together.
        // The transaction remains in use for the streams.
        tl_bench_must(sq_transaction_commit(f.transaction, bench_log()));
        return f;
    }();
    return made;
}

sq_retrieve_stream_t *open_stream(uint32_t mode) {
    Fixture &f = fixture();
    sq_settings *settings = sq_strathom_get_settings(f.store);
    // Changes the settings of the open store, so it has to come before the stream is opened. Later
    // calls set the same value again.
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 64);
    const std::vector<uint8_t> tag(sq_strathom_get_tag_width(f.store), kTag);
    sq_retrieve_stream_t *stream = nullptr;
    tl_bench_must(sq_retrieve_stream_open(f.transaction, bench_log(), tag.data(), tag.size(), mode, nullptr, &stream));
    return stream;
}

// Each iteration rewinds and reads until a read returns zero bytes. With the 1 MiB buffer and full
// reads that makes 64 reads and an empty one.
void sequential(benchmark::State &state, uint32_t mode) {
    sq_retrieve_stream_t *stream = open_stream(mode);
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        tl_bench_must(sq_retrieve_stream_seek(stream, bench_log(), 0));
        uint64_t got = 0;
        do {
            tl_bench_must(sq_retrieve_stream_read(stream, bench_log(), out.data(), out.size(), &got));
        } while (got != 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlob));
    sq_retrieve_stream_close(stream);
}

void BM_RetrieveUnbuffered1MiB(benchmark::State &state) { sequential(state, SQ_RETRIEVE_STREAM_UNBUFFERED); }
void BM_RetrieveBuffered1MiB(benchmark::State &state) { sequential(state, SQ_RETRIEVE_STREAM_BUFFERED); }

// Requests of `state.range(0)` bytes, eight in flight.
void BM_RetrieveRequests(benchmark::State &state) {
    sq_retrieve_stream_t *stream = open_stream(SQ_RETRIEVE_STREAM_UNBUFFERED);
    const auto size = static_cast<uint64_t>(state.range(0));
    {
        // Scoped so that the reader releases its buffers through the stream while the stream is
        // still open.
        TlBenchRequestReader reader(stream, size);
        for (auto _ : state)
            reader.read(kBlob);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlob));
    sq_retrieve_stream_close(stream);
}

void BM_RetrieveRandom(benchmark::State &state) {
    sq_retrieve_stream_t *stream = open_stream(SQ_RETRIEVE_STREAM_UNBUFFERED);
    std::vector<uint8_t> out(1 << 20);
    std::mt19937_64 random(7);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Lengths run from 4096 to 1,048,575, one byte less than the buffer holds.
        const uint64_t length = 4096 + random() % ((1 << 20) - 4096);
        // The longest read still leaves 66,060,289 possible offsets, so the unsigned subtraction
        // cannot wrap and no read passes the end.
        const uint64_t offset = random() % (kBlob - length);
        uint64_t got = 0;
        tl_bench_must(sq_retrieve_stream_read_at(stream, bench_log(), offset, out.data(), length, &got));
        // Lengths differ from read to read, so the bytes delivered are summed instead of being
        // derived from the iteration count.
        bytes += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    sq_retrieve_stream_close(stream);
}

// Baseline: the same bytes copied out of memory in 1 MiB pieces.
void BM_MemoryCopy1MiB(benchmark::State &state) {
    // Only the data is needed, but asking for it builds the whole store if no other benchmark has
    // done so yet.
    const Fixture &f = fixture();
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        // 1 MiB divides kBlob, so the 64 copies end exactly at the end of the data.
        for (uint64_t offset = 0; offset < kBlob; offset += out.size())
            std::memcpy(out.data(), f.data.data() + offset, out.size());
        // Makes the buffer count as used, so the copying is not dropped as dead work.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlob));
}

}  // namespace

// Real time is used so that time spent waiting, or on other threads, counts towards the result.
BENCHMARK(BM_RetrieveUnbuffered1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveBuffered1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
// 1 MiB requests take eight rounds of eight. At 16 MiB the BLOB needs only four requests, so a
// pass is a single round with four in flight.
BENCHMARK(BM_RetrieveRequests)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveRandom)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryCopy1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
