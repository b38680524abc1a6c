// Reports through the exported interface (dstx64) from a storage_server child process
// over loopback, on a store holding TL_BENCH_REPORT_BLOBS (default 2,000) small BLOBs:
//   kind  0 the BLOBs report (one row per BLOB, streamed by the server's "Dump"),
//         1 the Stats report (one record: 122 fields, 594 statistics, 42 states and the
//           settings, written as "name = value" lines),
//         2 the statistics record alone (no file).
// Items per iteration: BLOB rows for kind 0, reports otherwise.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dstx_session.h"
#include "bench_support.h"
#include "dstx2.h"

namespace {

// Zero or text that is not a number becomes 1, so the reports always have at least one BLOB to
// cover.
uint32_t blob_count() {
    const char *text = std::getenv("TL_BENCH_REPORT_BLOBS");
    const unsigned long count = text != nullptr ? std::strtoul(text, nullptr, 10) : 2000;
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

// `count` BLOBs of 4 KiB, each different.
bool fill_store(dstx_session *session, uint32_t count, int32_t width, benchmark::State &state) {
    char *text = nullptr;
    dstx_store *store = nullptr;
    dstx_buffer *buffer = nullptr;
    bool good = tl_bench_dstx_ok(dstx2_store_create(session, 0, &store, &text), text, state) &&
                tl_bench_dstx_ok(dstx2_buffer_create(0, &buffer, &text), text, state);
    std::vector<uint8_t> data(4096);
    // A length byte followed by `width` bytes of tag. The same vector is reused for every BLOB,
    // since the tags are not needed afterwards.
    std::vector<uint8_t> tag(1 + static_cast<size_t>(width));
    tag[0] = static_cast<uint8_t>(width);
    for (uint32_t i = 0; good && i < count; ++i) {
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            // The multiplier is odd, so different values of i give different products modulo 2^32,
            // and two BLOBs differ in every word. The offset varies the words within a BLOB: i = 0
            // gives 0, 4, 8 and so on, i = 1 starts with 2654435761, 2654435765.
            const uint32_t word = i * 2654435761u ^ static_cast<uint32_t>(at);
            std::memcpy(data.data() + at, &word, 4);
        }
        // The order is fixed: start the BLOB, lend the data to the buffer, send it, detach, take
        // the tag, finish. A failure ends the chain and the loop.
        good = tl_bench_dstx_ok(dstx2_store_start(store, DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT, &text), text,
                     state) &&
               tl_bench_dstx_ok(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_store_buffer(store, buffer, 0, 0, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_buffer_detach(buffer, 0, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &text), text, state) &&
               tl_bench_dstx_ok(dstx2_store_finish(store, 0, &text), text, state);
    }
    if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
    return good;
}

// Starts a server, fills its store over one session and creates the object for the chosen kind;
// only the report or statistics call itself is repeated in the timed loop. An early return leaves
// stopping the server to the destructors.
void BM_DstxReport(benchmark::State &state) {
    tl_bench_set_up();
    const int64_t kind = state.range(0);
    TlBenchDstxServer server;
    TlBenchDstxSession link;
    if (!server.start("dstx_report", state)) return;
    if (dstx2_initialize("bench_dstx_report", nullptr) != 0) {
        state.SkipWithError("no library");
        return;
    }
    const uint32_t count = blob_count();
    char *text = nullptr;
    int32_t width = 0;
    // The tag length has to be known before the store is filled, because fill_store sizes its tag
    // by it.
    bool good = link.open(server.instance.port, DSTX2_FLAG_FOREGROUND, state) &&
                tl_bench_dstx_ok(dstx2_session_get_tag_length(link.session, &width, &text), text, state) &&
                fill_store(link.session, count, width, state);
    // Every iteration writes to this same path. The file lies in the server's directory and
    // disappears with it in the server's destructor.
    const std::string path = server.base + "/report.txt";
    dstx_report *report = nullptr;
    dstx_statistics *statistics = nullptr;
    // Only one of the two objects is created; the other stays null, which the clean-up checks.
    if (good && kind == 2)
        good = tl_bench_dstx_ok(dstx2_statistics_create(link.session, 0, &statistics, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_statistics_start(statistics, 0, &text), text, state);
    else if (good)
        good = tl_bench_dstx_ok(dstx2_report_create(link.session, 0, &report, &text), text, state) &&
               tl_bench_dstx_ok(dstx2_report_start(report, 0, &text), text, state);
    dstx2_statistics_record record{};
    for (auto _ : state) {
        if (!good) break;
        if (kind == 2)
            good = tl_bench_dstx_ok(dstx2_statistics_get(statistics, &record, 0, &text), text, state);
        else
            good = tl_bench_dstx_ok(dstx2_report_get(report, kind == 0 ? DSTX2_REPORT_TYPE_BLOBS : DSTX2_REPORT_TYPE_STATS,
                                                     path.c_str(), 0, &text),
                                    text, state);
    }
    // The size of the last report written; kind 2 writes no file.
    if (good && kind != 2) {
        std::error_code ignored;
        state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path, ignored));
    }
    // These objects were created from the session, so they go before link.close(), and the session
    // must end before the library is finalised.
    if (statistics != nullptr) (void)dstx2_statistics_destroy(statistics, 0, nullptr);
    if (report != nullptr) (void)dstx2_report_destroy(report, 0, nullptr);
    link.close();
    (void)dstx2_finalize(nullptr);
    // With 2,000 BLOBs, ten iterations count as 20,000 items for kind 0 and as 10 for the other
    // kinds.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kind == 0 ? count : 1));
}

}  // namespace

// Much of the work happens in the server process, which this program's CPU time would leave out,
// so the rates are based on wall time.
BENCHMARK(BM_DstxReport)->ArgNames({"kind"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
