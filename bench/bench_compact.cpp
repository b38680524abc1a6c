// Compaction in reclaimed MB/s and the online reference verify in BLOBs/s on a small
// store. Compaction: every iteration fills 64 clusters (16 chunklets of 3,900 bytes,
// half of them without references, outside the timing) and compacts them in one run
// on 1 and 4 compact threads. The baseline is the floor of the same rewrite: writing
// the kept half of every body to a file of its own with plain POSIX calls. RCVOL:
// 200 BLOBs of 8 chunklets each, prepared, rebuilt on the work queue and the cluster
// table verified, per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "log/log.h"
#include "maintenance/sq_compact.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

// The fill function is the common source of data: it puts chunklets into clusters through a
// transaction, flushes the store and returns where each one went. BM_CompactRun calls it untimed
// before every compaction, with the odd chunklets unreferenced, and then steps the compaction to
// its end. BM_VerifyReferencesOnline calls it once, lays BLOBs over the chunklets with
// record_blobs, and times the start of a verification together with the wait for its background
// jobs. Both stores are opened on first use and stay open, while BM_RewriteKeptHalf works without
// one.
constexpr uint32_t kClusters = 64;
constexpr uint32_t kPerCluster = 16;
constexpr uint32_t kLength = 3900;
constexpr uint32_t kBlobs = 200;
constexpr uint32_t kPerBlob = 8;

sq_strathom *open_store(const char *name) {
    // Both the compaction and the reference-verify benchmarks open a store: the
    // process-wide set-up runs once.
    static const bool initialised = [] {
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        return true;
    }();
    (void)initialised;
    const std::string root = tl_bench_temp_path(name) + "/";
    // The settings are needed only to create the store; opening it afterwards takes just the path,
    // so they can be freed in between.
    sq_settings *settings = bench_small_store_settings();
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    sq_strathom *store = nullptr;
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &store, nullptr));
    return store;
}

// Holds what record_blobs needs to refer to a stored chunklet: the number of its cluster and its
// hash.
struct Chunk {
    uint32_t cluster;
    std::vector<uint8_t> hash;
};

// Fills kClusters clusters of fresh data (`seed` varies it); the odd chunklets of each
// get count 0 when `unreferenced`. The chunklets, in order.
std::vector<Chunk> fill(sq_strathom *store, uint32_t seed, bool unreferenced) {
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
    tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_WRITE, 0,
                                                 SQ_ACCESS_WAIT));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(store));
    std::vector<uint8_t> data = tl_bench_buffer(kLength * kPerCluster * kClusters);
    // One byte in every 64 is changed, which touches each 3,900-byte chunklet at least 60 times,
    // so a new seed gives new hashes and the store does not meet the same chunklets again. Seeds 1
    // to 255 each XOR a different non-zero value into these bytes.
    for (size_t i = 0; i < data.size(); i += 64)
        data[i] = static_cast<uint8_t>(data[i] ^ seed ^ (seed >> 8));
    std::vector<uint8_t> hash(sg_width(signature));
    std::vector<Chunk> chunks;
    for (uint32_t c = 0; c < kClusters; ++c) {
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        const uint8_t *first = data.data() + size_t(c) * kPerCluster * kLength;
        // The view is asked for a cluster with the hash of the first chunklet that will go into
        // it; the loop below works out the same hash again for i = 0.
        sg_digest_buffer(signature, first, kLength, hash.data());
        tl_bench_must(sq_cluster_view_get_store_cluster(view, bench_log(), hash.data(), false, &cluster, &has));
        for (uint32_t i = 0; i < kPerCluster; ++i) {
            const uint8_t *chunklet = first + size_t(i) * kLength;
            sg_digest_buffer(signature, chunklet, kLength, hash.data());
            // Indexes 1, 3 and so on up to 15 get 0, which leaves 8 of the 16 chunklets, 31,200 of
            // 62,400 bytes, without references in each cluster.
            const uint32_t count = unreferenced && (i % 2) == 1 ? 0 : 1;
            if (!sq_cluster_add_stored(cluster, nullptr, 0, chunklet, kLength, kLength, hash.data(), 0, 1, nullptr))
                std::abort();
            // The count can be changed only after the add, because the call needs the chunklet's
            // place in the cluster, which is looked up by hash.
            if (count == 0)
                sq_cluster_set_reference_count(cluster, sq_strathom_get_statistics(store), nullptr,
                                               sq_cluster_find_chunklet(cluster, hash.data()), 0);
            chunks.push_back({sq_cluster_get_number(cluster), hash});
        }
        // Each cluster is given back before the next one is asked for, and its number has been
        // copied into the chunks by then.
        tl_bench_must(sq_cluster_view_release_cluster(view, bench_log(), cluster));
    }
    sg_destroy(signature);
    // The modified clusters are written while the operation is still open. The store is flushed
    // after the transaction has finished, so a caller begins its timing with this work done.
    tl_bench_must(sq_cluster_view_write_modified(view, bench_log()));
    sq_transaction_end_operation(transaction);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    tl_bench_must(sq_strathom_flush(store, SQ_FLUSH_ALL, bench_log()));
    return chunks;
}

void BM_CompactRun(benchmark::State &state) {
    // The runs with 1 and 4 threads share this store, which is opened by whichever comes first.
    static sq_strathom *store = open_store("compact");
    // Because the store is kept between runs, the thread count is set again on each entry, before
    // any compaction is created.
    sq_settings_set_integer(sq_strathom_get_settings(store), SQ_SETTINGS_COMPACT_THREAD_COUNT, state.range(0));
    uint64_t reclaimed = 0;
    uint32_t seed = 0;
    for (auto _ : state) {
        // Filling the clusters and starting the transaction are left out of the time; creating,
        // stepping and destroying the compaction and finishing the transaction are in it.
        state.PauseTiming();
        fill(store, ++seed, true);
        sq_transaction *transaction = nullptr;
        tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
        state.ResumeTiming();
        sq_compact_t *context = nullptr;
        tl_bench_must(sq_compact_create(transaction, 1, &context, bench_log()));
        bool finished = false;
        // One step may not complete the work, so the loop goes on until the context reports the
        // end; an iteration is one whole run.
        while (!finished)
            tl_bench_must(sq_compact_step(context, 100, &finished));
        // The figure belongs to the context and has to be read before the context is destroyed.
        reclaimed += sq_compact_get_reclaimed(context);
        tl_bench_must(sq_compact_destroy(context));
        tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    }
    // kIsRate divides the sum over all iterations by the elapsed time, which is wall-clock time
    // because of UseRealTime, so work on other threads is covered.
    state.counters["reclaimed MB/s"] = benchmark::Counter(double(reclaimed) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompactRun)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the kept half of every body written to a file of its own and synced.
void BM_RewriteKeptHalf(benchmark::State &state) {
    const std::string directory = tl_bench_temp_path("rewrite");
    std::filesystem::create_directories(directory);
    // Eight chunklets of 3,900 bytes make 31,200 bytes, the kept half of one cluster.
    std::vector<uint8_t> body = tl_bench_buffer(kLength * kPerCluster / 2);
    for (auto _ : state) {
        for (uint32_t c = 0; c < kClusters; ++c) {
            const std::string file = directory + "/" + std::to_string(c);
            // The 64 files are reused, and O_TRUNC empties each one so that every iteration writes
            // it anew.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
                std::abort();
            ::fsync(fd);
            ::close(fd);
        }
    }
    // As much is dropped as is kept, so the bytes written also stand for the bytes reclaimed: 64 *
    // 8 * 3,900 = 1,996,800 per iteration, about 2 MB.
    state.counters["reclaimed MB/s"] = benchmark::Counter(
        double(state.iterations()) * kClusters * kPerCluster / 2 * kLength / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RewriteKeptHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Records kBlobs BLOBs over the chunklets, kPerBlob consecutive ones each.
void record_blobs(sq_strathom *store, const std::vector<Chunk> &chunks) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    const uint64_t width = sq_strathom_get_hash_width(store);
    for (uint32_t b = 0; b < kBlobs; ++b) {
        sq_blob_t *blob = nullptr;
        tl_bench_must(sq_blob_tree_new_blob(tree, bench_log(), width, false, &blob));
        for (uint32_t i = 0; i < kPerBlob; ++i) {
            // 200 BLOBs of 8 need 1,600 chunklets but fill returns 1,024, so the index wraps: BLOB
            // 127 ends at chunklet 1,023 and BLOB 128 begins at 0 again. Chunklets 0 to 575
            // therefore belong to two BLOBs and the others to one.
            const Chunk &c = chunks[(size_t(b) * kPerBlob + i) % chunks.size()];
            // The chunklets lie end to end at offsets 0, 3,900 and so on up to 27,300, so each
            // BLOB is 31,200 bytes long.
            tl_bench_must(sq_blob_add_chunklet(blob, uint64_t(i) * kLength, c.cluster, 0, c.hash.data(), width, kLength,
                                               kLength, 0, bench_log()));
        }
        sq_blob_set_flag(blob, bench_log(), SQ_BLOB_FLAG_PARTIAL, false);
        // The BLOB number goes into the first two bytes, low byte first, which makes every tag
        // different: 199 gives 0xC7 and 0x00. The tag width has to be at least 2.
        std::vector<uint8_t> tag(sq_strathom_get_tag_width(store), 0);
        tag[0] = static_cast<uint8_t>(b);
        tag[1] = static_cast<uint8_t>(b >> 8);
        sq_blob_set_tag(blob, tag.data());
        tl_bench_must(sq_blob_tree_store_blob(tree, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, bench_log()));
        // The BLOB object is still owned here after it has been stored.
        sq_blob_destroy(blob);
    }
}

void BM_VerifyReferencesOnline(benchmark::State &state) {
    // Filling the store and recording the BLOBs happen once, on first entry and before the timed
    // loop; every iteration then verifies the same contents.
    static sq_strathom *store = [] {
        sq_strathom *made = open_store("rcvol");
        record_blobs(made, fill(made, 1, false));
        return made;
    }();
    sq_work_queue_t *queue = sq_strathom_get_work_queue(store);
    for (auto _ : state) {
        sq_transaction *transaction = nullptr;
        tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
        tl_bench_must(sq_verify_references_online_start(transaction, bench_log(), sq_strathom_get_statistics(store),
                                                        nullptr, true));
        tl_bench_must(sq_transaction_finish(transaction, bench_log()));
        for (;;) {
            array_t *jobs = sq_work_queue_list(queue);
            // The transaction covers only the start, and the work goes on behind it. An iteration
            // ends when no job is listed, none is active and the phase is back to idle, all seen
            // in the same poll.
            const bool idle = array_get_length(jobs) == 0 && sq_work_queue_active_count(queue) == 0 &&
                              sq_states_get(sq_strathom_get_states(store), SQ_STATES_RCVOL_PHASE) ==
                                  SQ_RCVOL_PHASE_IDLE;
            // The list is made anew for every poll and belongs to the caller, so it is freed
            // before the loop can be left.
            array_destroy(jobs);
            if (idle)
                break;
            // Polling keeps the wait from using up a core, at the price of an iteration being
            // measured up to about one sleep too long.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.counters["BLOBs/s"] = benchmark::Counter(double(state.iterations()) * kBlobs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyReferencesOnline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
