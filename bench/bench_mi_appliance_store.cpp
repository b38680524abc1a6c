// The appliance emulator's store, as the daemon's copy of a tree of small files uses it: per
// file a create, a lookup by name, a space check, one extent, a time set, a lookup by number
// and a rename (7 requests). The store is on the temporary directory's disk, as the launcher
// puts it; the argument is the number of files stored before the timed ones, which a space
// check or a lookup must not pay for. Items per second are requests served per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "appliance_store.h"

namespace {

void BM_FileLives(benchmark::State &state) {
    char templ[] = "/tmp/bench_appliance_store.XXXXXX";
    const std::string dir = mkdtemp(templ) != nullptr ? templ : "";
    int64_t requests = 0;
    {
        appliance::Store store;
        if (dir.empty() || store.open(dir + "/appliance.db") != 0) {
            state.SkipWithError("cannot open a store");
            return;
        }
        store.add_share("s");
        uint64_t ino = 0;
        store.create("s:/d", appliance::KIND_DIR, 0755, 0, 0, "", true, &ino);
        int64_t n = 0;
        auto one_file = [&] {
            const std::string key = "s:/d/f" + std::to_string(n++);
            appliance::Attr a;
            store.create(key, appliance::KIND_FILE, 0644, 0, 0, "", false, &ino);
            store.lookup(key, &a);
            benchmark::DoNotOptimize(store.used_bytes());
            store.set_extent(ino, 0, 4096, "tag" + key, 0, {});
            const appliance::Time mtime{1000000000, 5};
            store.set_attr(ino, nullptr, nullptr, nullptr, nullptr, &mtime);
            store.lookup_ino(ino, &a);
            store.rename(key, key + ".done");
        };
        while (n < state.range(0)) one_file();
        for (auto _ : state) {
            one_file();
            requests += 7;
        }
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(requests);
}
BENCHMARK(BM_FileLives)->Name("file_lives")->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
