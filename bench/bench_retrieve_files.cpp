// Reading back a BLOB of real files: regular files under /usr in path order,
// TL_BENCH_RETRIEVE_MB MiB (default 256), stored once through the parsed store path
// into a store with default settings (compressed chunklets, 8 MiB cluster bodies),
// then read through a retrieve stream: unbuffered reads of 4 MiB (as a restore
// writes files), buffered reads of 1 MiB, asynchronous requests of 1 MiB and 16 MiB
// (eight in flight) and random reads of 4 KiB to 1 MiB. Every figure is wall time on
// the page-cached store files (run with TMPDIR=/dev/shm for fast storage).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "bench_retrieve_requests.h"
#include "bench_support.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_store_parsed.h"
#include "blob/sq_stream_buffer.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// Fills every byte of the BLOB's tag. The store step and open_stream both build the tag through
// tag_of, so the streams ask for the same BLOB that was stored.
constexpr uint8_t kTag = 0x5A;

// Shared by all benchmarks here. The transaction stays open from the set-up until
// BM_FilesCloseStore finishes it, and length is the count of bytes really collected, which can be
// below the size asked for.
struct Fixture {
    sq_strathom *store = nullptr;
    sq_transaction *transaction = nullptr;
    std::string root;
    uint64_t length = 0;
};

// Appends whole files until total is reached, then cuts the excess. With 255 MiB collected of 256
// and a 3 MiB file next, the buffer grows to 258 MiB and is trimmed to 256. A file that cannot be
// opened adds nothing.
Bytes files_under_usr(uint64_t total) {
    const std::vector<fs::path> paths = tl_bench_usr_files();
    Bytes data;
    data.reserve(total);
    for (const fs::path &path : paths) {
        if (data.size() >= total)
            break;
        std::ifstream in(path, std::ios::binary);
        data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The minimum keeps resize from padding the data with zero bytes when the files run out before
    // total.
    data.resize(std::min<uint64_t>(data.size(), total));
    return data;
}

Bytes tag_of(sq_strathom *store) { return Bytes(sq_strathom_get_tag_width(store), kTag); }

// Stores the data set once per run and keeps the store open on a transaction.
Fixture &fixture() {
    // The static local runs this set-up on the first call alone. The benchmarks make that call
    // before their timing loop, so storing the data is not measured.
    static Fixture made = [] {
        Fixture f;
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        const char *env = std::getenv("TL_BENCH_RETRIEVE_MB");
        // The shift turns MiB into bytes, 256 becoming 268,435,456. The strtoull branch makes the
        // whole conditional unsigned long long, so sizes of 2048 MiB and more do not overflow an
        // int.
        const Bytes data = files_under_usr((env != nullptr ? std::strtoull(env, nullptr, 10) : 256) << 20);
        f.length = data.size();
        f.root = tl_bench_temp_path("store") + "/";
        sq_settings *settings = sq_settings_create();
        // Has to be set before the store is created, as the settings object is destroyed straight
        // afterwards.
        sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 64);
        tl_bench_must(sq_strathom_create_store(f.root.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        tl_bench_must(sq_strathom_open_store(f.root.c_str(), bench_log(), &f.store, nullptr));
        tl_bench_must(sq_transaction_start(f.store, bench_log(), &f.transaction));
        sq_blob_parser *parser = nullptr;
        tl_bench_must(sq_blob_parser_create(sq_strathom_get_settings(f.store), sq_strathom_get_chunk_parser(f.store),
                                            nullptr, false, bench_log(), 1, nullptr, &parser));
        sq_store_options_t options{};
        sq_store_options_init(&options);
        sq_parsed_store_t *ps = nullptr;
        tl_bench_must(sq_store_parsed_start(f.transaction, &options, bench_log(), &ps));
        tl_bench_must(sq_blob_parser_start(parser, data.data(), 0, data.size(), true));
        // One chunklet object is reused, so each must be handed to the store before the next call
        // overwrites it.
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c))
            tl_bench_must(sq_store_parsed_data(ps, bench_log(), &c));
        benchmark::DoNotOptimize(sq_blob_parser_finish(parser));
        sq_blob_parser_destroy(parser);
        // The temporary tag vector lives until the end of this full expression, so its pointer
        // stays valid throughout the call.
        tl_bench_must(sq_store_parsed_finish(ps, bench_log(), tag_of(f.store).data()));
        sq_store_parsed_destroy(ps, bench_log());
        // Committed once the BLOB is finished. The same transaction handle then serves every
        // open_stream call.
        tl_bench_must(sq_transaction_commit(f.transaction, bench_log()));
        return f;
    }();
    return made;
}

// Opens a new stream on the shared transaction; the caller must close it.
sq_retrieve_stream_t *open_stream(uint32_t mode) {
    Fixture &f = fixture();
    const Bytes tag = tag_of(f.store);
    sq_retrieve_stream_t *stream = nullptr;
    tl_bench_must(sq_retrieve_stream_open(f.transaction, bench_log(), tag.data(), tag.size(), mode, nullptr, &stream));
    return stream;
}

// One iteration is a full pass over the BLOB. With 4 MiB reads of 256 MiB that is 64 full reads
// and a last one that returns zero bytes.
void sequential(benchmark::State &state, uint32_t mode) {
    sq_retrieve_stream_t *stream = open_stream(mode);
    const uint64_t length = fixture().length;
    Bytes out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The pass before left the stream at its end, where the first read would return nothing.
        tl_bench_must(sq_retrieve_stream_seek(stream, bench_log(), 0));
        uint64_t got = 0;
        uint64_t total = 0;
        do {
            tl_bench_must(sq_retrieve_stream_read(stream, bench_log(), out.data(), out.size(), &got));
            total += got;
        } while (got != 0);
        // The rate below is worked out from length, so a pass that delivered another number of
        // bytes must not be reported.
        if (total != length)
            std::abort();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    sq_retrieve_stream_close(stream);
}

void BM_FilesUnbuffered(benchmark::State &state) { sequential(state, SQ_RETRIEVE_STREAM_UNBUFFERED); }
void BM_FilesBuffered(benchmark::State &state) { sequential(state, SQ_RETRIEVE_STREAM_BUFFERED); }

// Requests of `state.range(0)` bytes, eight in flight.
void BM_FilesRequests(benchmark::State &state) {
    sq_retrieve_stream_t *stream = open_stream(SQ_RETRIEVE_STREAM_UNBUFFERED);
    const uint64_t length = fixture().length;
    const auto size = static_cast<uint64_t>(state.range(0));
    {
        // The reader's destructor gives its buffers back through the stream, so this inner scope
        // must end before the stream is closed.
        TlBenchRequestReader reader(stream, size);
        for (auto _ : state)
            reader.read(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    sq_retrieve_stream_close(stream);
}

// Reads of 4 KiB to 1 MiB at random offsets; items per second are reads per second.
void BM_FilesRandom(benchmark::State &state) {
    sq_retrieve_stream_t *stream = open_stream(SQ_RETRIEVE_STREAM_UNBUFFERED);
    const uint64_t length = fixture().length;
    Bytes out(1 << 20);
    // The fixed seed gives the same sequence of sizes and offsets on every run.
    std::mt19937_64 random(7);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The remainder is at most 1,044,479, so sizes run from 4096 to 1,048,575 and fit the 1
        // MiB buffer.
        const uint64_t size = 4096 + random() % ((1 << 20) - 4096);
        // Keeps the read inside the BLOB. The subtraction is unsigned, so length must be greater
        // than size.
        const uint64_t offset = random() % (length - size);
        uint64_t got = 0;
        tl_bench_must(sq_retrieve_stream_read_at(stream, bench_log(), offset, out.data(), size, &got));
        bytes += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    sq_retrieve_stream_close(stream);
}

// Last: closes the store and removes it.
void BM_FilesCloseStore(benchmark::State &state) {
    Fixture &f = fixture();
    // The loop is empty because the framework needs it to run; the teardown after it is not timed.
    for (auto _ : state) {
    }
    tl_bench_must(sq_transaction_finish(f.transaction, bench_log()));
    tl_bench_must(sq_strathom_close(f.store, true, bench_log()));
    sq_strathom_free(f.store);
    std::error_code ec;
    // The trailing slash in root costs one parent_path: /tmp/x/store/ gives /tmp/x/store, then
    // /tmp/x, and that directory is removed. The error code overload keeps a failed removal from
    // throwing.
    fs::remove_all(fs::path(f.root).parent_path().parent_path(), ec);
}

}  // namespace

BENCHMARK(BM_FilesUnbuffered)->Arg(4 << 20)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesBuffered)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
// With the default 256 MiB, 1 MiB requests take 32 rounds of eight and 16 MiB requests take two.
BENCHMARK(BM_FilesRequests)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesRandom)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Benchmarks run in the order they are registered, so this must stay last: the others need the
// open store.
BENCHMARK(BM_FilesCloseStore)->Iterations(1);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
