// Chunklet pipeline throughput: bytes per second from `chunklets_parse` until every
// chunklet's MD5 has been taken by a consumer, with Flex5 (8192/16384/32768), in each
// mode. Baseline in the same program: the same cut and one MD5 per chunklet done
// serially on one thread, without the pipeline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "bench_support.h"
#include "chunking/chunklet_parser.h"
#include "chunking/chunklets.h"
#include "hash/signature.h"
#include "threads/tl_thread.h"

namespace {

// 16 << 20 is 16,777,216 bytes, a multiple of 8; the generator below stores eight bytes per step
// with no tail handling, so another size must keep that property.
constexpr size_t kStreamSize = 16 << 20;

// The function-local static is filled on the first call and shared afterwards. The seed is fixed,
// so every benchmark cuts the same bytes, and both call this ahead of their timed loops to keep
// generation out of the measurement.
const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kStreamSize);
        uint64_t s = 0x243F6A8885A308D3ull;
        for (size_t i = 0; i < bytes.size(); i += 8) {
            // Only s carries over from word to word; the shifts and multiplications below scramble
            // the copy z and do not feed back into the sequence.
            uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            memcpy(bytes.data() + i, &z, 8);
        }
        return bytes;
    }();
    return data;
}

// The caller owns the returned parser and must destroy it.
chunklet_parser_t *flex5() {
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FLEX5));
    chunklet_parser_set_minimum(parser, 8192);
    chunklet_parser_set_maximum(parser, 32768);
    chunklet_parser_set_expected(parser, 16384);
    return parser;
}

// Baseline: cut and digest one chunklet after the other on the calling thread.
void BM_SerialCutAndMd5(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    chunklet_parser_t *parser = flex5();
    sg_instance *md5 = sg_create(SG_MD5);
    uint8_t digest[16];
    for (auto _ : state) {
        // The header has no increment: the length of each cut moves the position on, so the loop
        // relies on the parser returning at least one byte while data remains.
        for (uint64_t at = 0; at < data.size();) {
            const uint64_t length = chunklet_parser_parse(parser, data.data() + at, data.size() - at);
            sg_digest_buffer(md5, data.data() + at, length, digest);
            benchmark::DoNotOptimize(digest);
            at += length;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    sg_destroy(md5);
    chunklet_parser_destroy(parser);
}
BENCHMARK(BM_SerialCutAndMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) mode, range(1) hash block count B, range(2) hash threads T.
void BM_Pipeline(benchmark::State &state) {
    tl_thread_initialise();
    es_initialise();
    const std::vector<uint8_t> &data = stream();
    chunklet_parser_t *parser = flex5();
    chunklets_t *chunklets = nullptr;
    errstack_t *error = chunklets_create(nullptr, parser, SG_MD5, static_cast<uint32_t>(state.range(0)),
                                         static_cast<uint64_t>(state.range(1)), static_cast<uint64_t>(state.range(2)),
                                         &chunklets);
    // On failure nothing is timed and the chunklets object is not touched; the parser and the
    // library shutdown below the branch serve both outcomes.
    if (error != nullptr) {
        state.SkipWithError("chunklets_create failed");
        es_destroy(error);
    } else {
        uint8_t digest[16];
        uint64_t count = 0;
        for (auto _ : state) {
            // One object serves all iterations, so it is reset before each parse and the consumer
            // can count again from index 0.
            chunklets_reset(chunklets);
            chunklets_parse(chunklets, data.data(), data.size(), nullptr, 0, 0);
            // The number of chunklets is not known beforehand; the first index for which the wait
            // returns false ends the iteration.
            for (uint64_t i = 0; chunklets_wait_parsed(chunklets, i); ++i) {
                uint64_t length = 0;
                chunklets_get(chunklets, i, &length, digest);
                benchmark::DoNotOptimize(digest);
                // This is overwritten, not summed, because every iteration cuts the same stream.
                // With 1,000 chunklets and 10 iterations, 1,000 × 10 = 10,000 items are reported.
                count = i + 1;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
        chunklets_destroy(chunklets);
    }
    // The parser stays owned here even after being handed to chunklets_create, and it goes only
    // after the chunklets that use it.
    chunklet_parser_destroy(parser);
    es_finalise();
    tl_thread_finalise();
}
// Wall time is measured because hashing may run on other threads, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_Pipeline)
    ->ArgNames({"mode", "B", "T"})
    ->Args({CHUNKLETS_MODE_INLINE, 64, 0})
    ->Args({CHUNKLETS_MODE_BACKGROUND, 64, 1})
    ->Args({CHUNKLETS_MODE_BACKGROUND, 256, 1})
    ->Args({CHUNKLETS_MODE_FPBH, 64, 2})
    ->Args({CHUNKLETS_MODE_BPBH, 64, 2})
    ->Args({CHUNKLETS_MODE_BPBH, 64, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
