// The search a store makes over every byte when it looks for other vendors' backup headers:
// the filter library's global scanner (every registered filter's magic) over 16 MiB that
// holds none, beside memchr over the same bytes and the plain trie that tries every position.
//   filter_scan/skipping   the scanner the filters use (byte-pair test, trie walk on a hit)
//   filter_scan/plain      the plain trie back end over the same needles
// zero_runs:1 puts 8 zero bytes in every 64, as fio's buffers hold.
//   memchr                 one pass of memchr for a byte absent from the bytes (the floor)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "filters/sq_filter_library.h"
#include "filters/sq_filter_registrar.h"
#include "text/tl_scanner.h"

namespace {

constexpr size_t kBytes = 16 << 20;

// Random bytes; with zero runs, 8 zero bytes in every 64 (as fio's buffers hold: pairs of
// zeros begin one of the needles).
std::vector<uint8_t> make_bytes(bool zero_runs) {
    std::vector<uint8_t> b(kBytes);
    std::mt19937_64 rng(66);
    for (size_t i = 0; i < b.size(); i += 8) {
        const uint64_t word = zero_runs && i % 64 == 0 ? 0 : rng();
        std::memcpy(b.data() + i, &word, 8);
    }
    return b;
}

const std::vector<uint8_t> &random_bytes(bool zero_runs = false) {
    static const std::vector<uint8_t> plain = make_bytes(false), zeros = make_bytes(true);
    return zero_runs ? zeros : plain;
}

const tl_scanner_t *global_scanner() {
    static const tl_scanner_t *scanner = [] {
        if (errstack_t *error = sq_filter_library_initialise(); error != nullptr) return (const tl_scanner_t *)nullptr;
        return sq_filter_global_scanner();
    }();
    return scanner;
}

// Scans the bytes from the start, going on after every match, as a store's filter step does.
void scan(benchmark::State &state, const tl_scanner_t *scanner) {
    const std::vector<uint8_t> &bytes = random_bytes(state.range(0) != 0);
    block_t haystack{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    uint64_t matches = 0;
    for (auto _ : state) {
        tl_scanner_match_t match{};
        for (uwide at = 0; at < bytes.size() && tl_scanner_find_one(scanner, &haystack, bytes.size(), at, &match);
             at = match.position + 1)
            matches++;
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = double(matches) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_FilterScanSkipping(benchmark::State &state) {
    const tl_scanner_t *scanner = global_scanner();
    if (scanner == nullptr) {
        state.SkipWithError("no filter scanner");
        return;
    }
    scan(state, scanner);
}

void BM_FilterScanPlain(benchmark::State &state) {
    const tl_scanner_t *global = global_scanner();
    if (global == nullptr) {
        state.SkipWithError("no filter scanner");
        return;
    }
    std::vector<block_t> needles;
    for (uwide i = 0; i < sq_filter_registrar_count(); i++) {
        const sq_filter_registration *r = sq_filter_registrar_get(i);
        if (r->magic_length != 0) needles.push_back({const_cast<uint8_t *>(r->magic), r->magic_length});
    }
    tl_scanner_t *plain = tl_scanner_create(TL_SCANNER_TRIE, needles.data(), needles.size());
    scan(state, plain);
    tl_scanner_destroy(plain);
}

// A byte value the random bytes do not hold, or 0 when they hold all (memchr then stops early).
int absent_byte() {
    bool seen[256] = {};
    for (uint8_t b : random_bytes()) seen[b] = true;
    for (int b = 0; b < 256; b++)
        if (!seen[b]) return b;
    return 0;
}

void BM_Memchr(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = random_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes.data(), absent_byte(), bytes.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK(BM_FilterScanSkipping)->Name("filter_scan/skipping")->ArgName("zero_runs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterScanPlain)->Name("filter_scan/plain")->ArgName("zero_runs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr)->Name("memchr")->Unit(benchmark::kMillisecond);
int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
