#include "compress/cf_playback.h"

#include "chunking/tl_mocklet.h"
#include "compress/cf_lzjb.h"

bool cf_playback_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                          uwide *out_size) {
    if (tl_mocklet_simulate_work()) {
        // Spend the cost of real compression; the conversion overwrites its output.
        uwide ignored = 0;
        (void)cf_lzjb_compress(source, source_length, destination, capacity, &ignored);
    }
    uwide converted = 0;
    if (tl_mocklet_convert(source, source_length, destination, capacity, true, &converted)) {
        *out_size = converted;
        return true;
    }
    // A mock that does not convert is stored: LZJB of its fill would say nothing of
    // the compressed size that was recorded.
    const auto *bytes = static_cast<const uint8_t *>(source);
    if (source_length > 12 && tl_mocklet_is_mock(bytes + 4, source_length - 4))
        return false;
    return cf_lzjb_compress(source, source_length, destination, capacity, out_size);
}

bool cf_playback_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    uwide expanded = 0;
    // An expansion that falls short would leave bytes the caller takes for data.
    if (tl_mocklet_convert(body, body_length, destination, expected_length, false, &expanded) &&
        expanded == expected_length)
        return true;
    return cf_lzjb_decompress(body, body_length, destination, expected_length);
}
