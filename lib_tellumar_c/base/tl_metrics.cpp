/*
 * Collects timing samples by name in a concurrent hash map and prints them as an aligned table.
 * The plain-call functions fetch the global registry through one checking accessor and pass on to
 * its methods. Recording updates a metric in place or inserts it, while registering inserts it
 * without samples. A dump copies the rows with the whole table locked, then sorts and prints the
 * copies with the table free again. Initialise must come first, and finalise must run when no
 * other thread still uses the registry.
 */
#include "base/tl_metrics.h"

#include <libcuckoo/cuckoohash_map.hh>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/assertion.h"
#include "files/o_stream.h"
#include "hash/cityhash.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "text/misc.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "tl_metrics";

namespace tl {
namespace {

// Standard-library allocator over the library's memory interface, so that the map,
// its names and the dump's rows come from the memory banks. Over-aligned types (the
// map's per-bucket locks) take aligned blocks.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    // Containers rebind the allocator to their internal types, which needs this conversion; there
    // is no state to carry over.
    template <typename U>
    Allocator(const Allocator<U> &) noexcept {}

    T *allocate(size_t n) {
        // Without this test the product could wrap and give a block that is too small: with 64-bit
        // sizes, 2^60 elements of 16 bytes come to 0.
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        if constexpr (alignof(T) > 16)
            return static_cast<T *>(mem_aligned_alloc(n * sizeof(T), alignof(T)));
        else
            return static_cast<T *>(mem_alloc(n * sizeof(T)));
    }
    void deallocate(T *block, size_t) noexcept {
        // The alignment limit must match the one in allocate, since a block has to go back to the
        // interface it came from.
        if constexpr (alignof(T) > 16)
            mem_aligned_free(block);
        else
            mem_free(block);
    }
    // Instances hold no state, so a block taken through one may be freed through another, and
    // containers may swap or move storage freely.
    template <typename U>
    bool operator==(const Allocator<U> &) const noexcept { return true; }
    template <typename U>
    bool operator!=(const Allocator<U> &) const noexcept { return false; }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

namespace string {

// CityHash of the bytes; looks up by view so that recording an existing name
// allocates nothing.
struct Hash {
    size_t operator()(std::string_view text) const noexcept { return tl_cityhash64(text.data(), text.size()); }
};

struct IsEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace string
}  // namespace
}  // namespace tl

namespace tl::metrics {

using Map = libcuckoo::cuckoohash_map<String, Metric, string::Hash, string::IsEqual,
                                      Allocator<std::pair<const String, Metric>>, 4>;

class Registry {
public:
    Registry() : magic1(REGISTRY_MAGIC1), map(INITIAL_CAPACITY), magic2(REGISTRY_MAGIC2) {}
    ~Registry() {
        magic1 = REGISTRY_DEAD1;
        magic2 = REGISTRY_DEAD2;
    }
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    static void check(const Registry *registry);
    void record(std::string_view name, uint64_t nanoseconds);
    void add(std::string_view name);
    void dump(o_stream_t *stream, bool reset);

    uint32_t magic1;
    Map map;
    uint32_t magic2;
};

namespace {

Registry *g_registry = nullptr;

// The plain-call operations other than initialise and the clock get the registry here, so a
// missing or damaged one asserts before the map is touched.
Registry *checked() {
    TL_ASSERT(g_registry != nullptr, "Must have already initialised metrics.");
    Registry::check(g_registry);
    return g_registry;
}

// A private copy of one map entry, so that sorting and printing need no lock.
struct Row {
    String name;
    Metric metric;
};

}  // namespace

Registry *registry() { return g_registry; }

void Registry::check(const Registry *registry) {
    TL_ASSERT(registry->magic1 == REGISTRY_MAGIC1, "Metrics MAG1.");
    TL_ASSERT(registry->magic2 == REGISTRY_MAGIC2, "Metrics MAG2.");
}

void Registry::record(std::string_view name, uint64_t nanoseconds) {
    try {
        // upsert runs the function on an existing entry while its bucket is locked, or else
        // inserts the last argument, which already counts this first sample.
        map.upsert(
            name,
            [nanoseconds](Metric &metric) {
                metric.count += 1;
                // The test is written as a subtraction because the sum itself could wrap. With sum
                // at UINT64_MAX - 5 and a sample of 10, it stays at UINT64_MAX.
                metric.sum = metric.sum > UINT64_MAX - nanoseconds ? UINT64_MAX : metric.sum + nanoseconds;
                // A metric that was only registered has min UINT64_MAX and max 0, so a first
                // sample of 70 makes both 70.
                metric.min = std::min(metric.min, nanoseconds);
                metric.max = std::max(metric.max, nanoseconds);
            },
            Metric{1, nanoseconds, nanoseconds, nanoseconds});
    } catch (const std::exception &e) {
        TL_FAIL("Unexpected libcuckoo exception: %s.", e.what());
    }
}

void Registry::add(std::string_view name) {
    try {
        // The empty function leaves an existing metric as it is, so registering a name again loses
        // no samples.
        map.upsert(name, [](Metric &) {}, NEW_METRIC);
    } catch (const std::exception &e) {
        TL_FAIL("Unexpected libcuckoo exception: %s.", e.what());
    }
}

void Registry::dump(o_stream_t *stream, bool reset) {
    std::vector<Row, Allocator<Row>> rows;
    // Reserving before the lock keeps most allocation out of the locked section; names added in
    // between may still make the vector grow.
    rows.reserve(map.size());
    uint64_t locked_at = 0;
    {
        auto locked = map.lock_table();
        // Read once the lock is held, so the wait for it is not counted.
        locked_at = datetime_clock_ns();
        for (auto &entry : locked) {
            // Leaving out metrics without samples also keeps the divisions by count below from
            // dividing by zero.
            if (entry.second.count == 0)
                continue;
            rows.push_back(Row{entry.first, entry.second});
            // Copy and reset happen under the same lock, so no sample can fall between them and be
            // lost.
            if (reset)
                entry.second = NEW_METRIC;
        }
    }
    uint64_t unlocked_at = datetime_clock_ns();
    // Must come after the table lock is released, because record locks a bucket itself. The sample
    // is not among the rows just copied, so it shows up in the next dump.
    record(DUMP_LOCKED_NAME, unlocked_at >= locked_at ? unlocked_at - locked_at : 0);

    // The map's own order follows the hashes; sorting makes successive dumps comparable.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return std::string_view(a.name) < std::string_view(b.name);
    });
    int name_width = 0;
    // Each column gets the width of its longest number: sums of 950 and 12000 give 5, so 950 is
    // padded with two spaces.
    uint32_t mean_width = 1, min_width = 1, max_width = 1, sum_width = 1, count_width = 1;
    for (const Row &row : rows) {
        name_width = std::max(name_width, static_cast<int>(row.name.size()));
        mean_width = std::max(mean_width, misc_decimal_digits(row.metric.sum / row.metric.count));
        min_width = std::max(min_width, misc_decimal_digits(row.metric.min));
        max_width = std::max(max_width, misc_decimal_digits(row.metric.max));
        sum_width = std::max(sum_width, misc_decimal_digits(row.metric.sum));
        count_width = std::max(count_width, misc_decimal_digits(row.metric.count));
    }
    o_stream_write_string(stream, "Times are in nanoseconds.\n");
    for (const Row &row : rows) {
        o_stream_printf(stream, "%-*s: mean: %*llu  min: %*llu  max: %*llu  sum: %*llu  count: %*llu\n", name_width,
                        row.name.c_str(), static_cast<int>(mean_width),
                        static_cast<unsigned long long>(row.metric.sum / row.metric.count),
                        static_cast<int>(min_width), static_cast<unsigned long long>(row.metric.min),
                        static_cast<int>(max_width), static_cast<unsigned long long>(row.metric.max),
                        static_cast<int>(sum_width), static_cast<unsigned long long>(row.metric.sum),
                        static_cast<int>(count_width), static_cast<unsigned long long>(row.metric.count));
    }
}

}  // namespace tl::metrics

using tl::metrics::Registry;

void tl_metrics_initialise() {
    TL_ASSERT(tl::metrics::g_registry == nullptr, "Must not already have initialised metrics.");
    void *memory = mem_alloc(sizeof(Registry));
    try {
        // If the constructor throws, the assignment does not happen and the global stays null; the
        // handler only has to free the block.
        tl::metrics::g_registry = new (memory) Registry();
    } catch (const std::exception &e) {
        mem_free(memory);
        TL_FAIL("Unhandled exception: %s", e.what());
    }
}

void tl_metrics_finalise() {
    Registry *registry = tl::metrics::checked();
    tl::metrics::g_registry = nullptr;
    registry->~Registry();
    mem_free(registry);
}

uint64_t tl_metrics_now() { return datetime_clock_ns(); }

void tl_metrics_record_since(const char *name, uint64_t start) {
    Registry *registry = tl::metrics::checked();
    uint64_t now = datetime_clock_ns();
    // The difference is unsigned, so a start later than now would wrap to a huge duration; it
    // counts as 0. A start of 1200 and a now of 1500 record 300.
    registry->record(name, now >= start ? now - start : 0);
}

// The name becomes a string_view, so it must be a non-null, zero-terminated text.
void tl_metrics_record(const char *name, uint64_t nanoseconds) { tl::metrics::checked()->record(name, nanoseconds); }

void tl_metrics_register(const char *name) { tl::metrics::checked()->add(name); }

void tl_metrics_dump(o_stream_t *stream, bool reset) { tl::metrics::checked()->dump(stream, reset); }
