// libFuzzer target over the format filters: a backup stream is remote input.
//
// The first input bytes choose the scan window, the filter mode, the enable mask and
// the buffer cut; the rest is the stream, handed to a master filter buffer by buffer,
// each buffer an exact-size heap copy so that any read outside it is a crash under
// AddressSanitizer (the fuzz build adds it). Every location reported must lie in a
// sane range around the buffer, and every call must return one of the four results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errstack.h"
#include "containers/array.h"
#include "filters/sq_filter.h"
#include "filters/sq_filter_library.h"
#include "filters/sq_filter_registrar.h"
#include "filters/sq_master_filter.h"
#include "memory/usebanks.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

bool start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    errstack_t *error = sq_filter_library_initialise();
    require(error == nullptr);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = start();
    (void)started;
    if (size < 4 || size > kMaxInput)
        return 0;
    const uint8_t window_choice = data[0];
    const uint8_t mode_choice = data[1];
    const uint8_t mask_choice = data[2];
    const size_t cut = 1 + data[3] * 16u;  // buffer length 1 .. 4081
    data += 4;
    size -= 4;

    // Mode: auto detect, or directed at one registered filter.
    int mode = SQ_FILTER_MODE_AUTO_DETECT;
    const uwide count = sq_filter_registrar_count();
    if (count > 0 && mode_choice % 2 == 1)
        mode = sq_filter_registrar_get((mode_choice / 2) % count)->type_id;
    const int64_t window = window_choice < 128 ? -1 : int64_t{window_choice} * 8;
    uint64_t mask = ~uint64_t{0};
    if (mask_choice != 0 && count > 0)
        mask = sq_filter_mask_clear(mask, sq_filter_registrar_get(mask_choice % count)->type_id);

    sq_master_filter *master = sq_master_filter_create_from_values(window, window_choice, mask, mode, nullptr, nullptr);
    array_t *locations = array_create(sizeof(sq_filter_location));
    size_t at = 0;
    while (at < size) {
        const size_t n = cut < size - at ? cut : size - at;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[n]);
        std::memcpy(buffer.get(), data + at, n);
        array_clear(locations);
        const int result = sq_master_filter_find_next(master, buffer.get(), n, locations);
        require(result >= SQ_FILTER_SCAN_NOTHING && result <= SQ_FILTER_SCAN_WINDOW_USED);
        for (uwide i = 0; i < array_get_length(locations); ++i) {
            const auto *l = static_cast<const sq_filter_location *>(array_get(locations, i));
            require(l->kind <= SQ_FILTER_LOCATION_UNCLASSIFIED);
            // Only a partial header reaches back before the buffer, and never farther
            // than the largest header.
            require(l->offset <= static_cast<int64_t>(n));
            require(l->offset >= -static_cast<int64_t>(sq_filter_largest_header_size()));
        }
        at += n;
    }
    array_destroy(locations);
    sq_master_filter_destroy(master);
    return 0;
}
