/*
 * Implements a Bloom filter over 32-bit index keys. A key selects one run and a series of bit
 * positions in it; adding sets those bits and testing asks whether all of them are set. Adding,
 * testing and listing positions all go through for_each_position, so they agree on the bits of a
 * key. The bits live either in an array of bitmap_t runs, which loading from a cycle compresses,
 * or in one plain byte array, and whether `runs` is NULL tells the two forms apart. Create must
 * come before any other operation on the record, and destroy ends its use.
 */
#include "index/sq_bitmap.h"

#include <cstring>

#include "base/assertion.h"
#include "bits/bitmap.h"
#include "index/sq_cycle.h"
#include "index/sq_index_mask.h"
#include "log/log.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_bitmap";

namespace {

// Most bits one key may set (the settings check keeps the count at 10 or less).
constexpr uint32_t kMaxSetBits = 64;

// The step between a key's positions, derived from its 28 key bits.
uint32_t step_of(uint32_t b) {
    uint32_t x = ~b + (b << 15);
    x ^= x >> 11;
    x *= 9;
    x ^= x >> 5;
    x *= 1025;
    return x ^ (x >> 16);
}

// The cap bounds the work per key and the number of entries sq_bitmap_positions writes.
uint32_t set_bits(const sq_bitmap_t *bitmap) {
    return bitmap->set_bit_count < kMaxSetBits ? bitmap->set_bit_count : kMaxSetBits;
}

// Bits count from the top of each byte: position 10 is byte 1, mask 0x20. plain_set must use the
// same order.
bool plain_test(const sq_bitmap_t *bitmap, uint32_t p) { return (bitmap->bytes[p / 8] & (0x80u >> (p % 8))) != 0; }

void plain_set(sq_bitmap_t *bitmap, uint32_t p) { bitmap->bytes[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8)); }

// Visits the positions of `key` in order until `visit(run, position)` answers false;
// true when every position was visited.
template <typename Visit>
bool for_each_position(const sq_bitmap_t *bitmap, uint32_t key, Visit &&visit) {
    // All positions of a key fall into one run. With 1000 bits per run, a start of 950 and a step
    // of 100, three bits are 950, 50 and 150. Positions may coincide, in which case the key has
    // fewer distinct bits.
    uint32_t b = sq_index_mask_bit_key(key);
    const uint32_t step = step_of(b);
    const uint32_t run = sq_index_mask_run(key) % bitmap->run_count;
    for (uint32_t i = 0, n = set_bits(bitmap); i < n; ++i) {
        if (!visit(run, b % bitmap->bits_per_run))
            return false;
        b += step;
    }
    return true;
}

}  // namespace

// Gives the size in bytes, scaled with the fill threshold so that it equals the configured size
// midway between the two split thresholds. With 4096 bytes and thresholds of 25 and 75 per cent, h
// is 3 and l is 2048: 25 per cent gives 2048, 50 gives 4096 and 75 gives 6144. Without a usable
// threshold range the configured size is returned unchanged.
uint64_t sq_bitmap_get_size(const sq_settings *settings, uint64_t threshold) {
    const auto d = static_cast<double>(sq_settings_get_integer(settings, SQ_SETTINGS_BITMAP_SIZE));
    if (d <= 0)
        return 0;
    const auto f = static_cast<double>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD));
    const auto g = static_cast<double>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD));
    double size = d;
    if (g - f >= 1 && f > 0) {
        const double h = g / f;
        const double l = 2 / (h + 1) * d;
        // The threshold is an entry count and becomes a whole percentage here: capacity 10000 and
        // threshold 5000 give 50. A capacity below 100 makes per_cent 0, which must not be divided
        // by.
        const uint64_t per_cent = sq_cycle_capacity_from_settings(settings) / 100;
        const auto p = static_cast<double>(per_cent == 0 ? 0 : threshold / per_cent);
        size = (l * h - l) * ((p - f) / (g - f)) + l;
    }
    return size <= 0 ? 0 : static_cast<uint64_t>(size);
}

// Overwrites the record without freeing anything, so it must not hold a live bitmap. Returns the
// number of runs in use.
uint32_t sq_bitmap_create(sq_bitmap_t *bitmap, const sq_settings *settings, uint64_t threshold) {
    std::memset(bitmap, 0, sizeof *bitmap);
    const auto runs = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE));
    const uint64_t size = sq_bitmap_get_size(settings, threshold);
    // At least one run, because the size and the key's run number are divided by this count.
    bitmap->run_count = static_cast<uint16_t>(runs == 0 ? 1 : runs);
    bitmap->set_bit_count =
        static_cast<uint16_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BITMAP_SET_BIT_COUNT));
    bitmap->compression =
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION));
    // Divides before multiplying, so each run is a whole number of bytes: 4100 bytes in 16 runs
    // are 256 bytes or 2048 bits each, and the remainder is dropped. Fewer bytes than runs give 0,
    // replaced below because positions are taken modulo this value.
    bitmap->bits_per_run = static_cast<uint32_t>(size / bitmap->run_count * 8);
    TL_ASSERT(bitmap->bits_per_run != 0, "Bits per run is zero.");
    if (bitmap->bits_per_run == 0)
        bitmap->bits_per_run = 8;
    if (bitmap->compression != 0) {
        bitmap->runs = new bitmap_t[bitmap->run_count];
        for (uint32_t i = 0; i < bitmap->run_count; ++i)
            bitmap_init(&bitmap->runs[i], bitmap->bits_per_run);
    } else {
        TL_ASSERT(bitmap->run_count == 1, "Bad run count.");
        bitmap->run_count = 1;
        bitmap->bytes = new uint8_t[bitmap->bits_per_run / 8 + 1]();
    }
    TL_ASSERT(bitmap->run_count <= (1u << SQ_INDEX_MASK_RUN_BITS), "SQ_INDEX_MASK_RUN_BITS too small for run count.");
    bitmap->magic1 = SQ_BITMAP_MAGIC1;
    bitmap->magic2 = SQ_BITMAP_MAGIC2;
    return bitmap->run_count;
}

// Releases what the record owns but not the record itself. The dead magics make a later call on it
// fail sq_bitmap_check.
void sq_bitmap_destroy(sq_bitmap_t *bitmap) {
    sq_bitmap_check(bitmap);
    if (bitmap->runs != nullptr) {
        for (uint32_t i = 0; i < bitmap->run_count; ++i)
            bitmap_deinit(&bitmap->runs[i]);
        delete[] bitmap->runs;
    }
    delete[] bitmap->bytes;
    bitmap->runs = nullptr;
    bitmap->bytes = nullptr;
    bitmap->magic1 = SQ_BITMAP_DEAD1;
    bitmap->magic2 = SQ_BITMAP_DEAD2;
}

void sq_bitmap_check(const sq_bitmap_t *bitmap) {
    TL_ASSERT(bitmap != nullptr, "Mask bitmap is NULL.");
    TL_ASSERT(bitmap->magic1 == SQ_BITMAP_MAGIC1, "Mask bitmap mag1.");
    TL_ASSERT(bitmap->magic2 == SQ_BITMAP_MAGIC2, "Mask bitmap mag2.");
}

void sq_bitmap_clear(sq_bitmap_t *bitmap) {
    sq_bitmap_check(bitmap);
    if (bitmap->runs == nullptr) {
        std::memset(bitmap->bytes, 0, bitmap->bits_per_run / 8 + 1);
        return;
    }
    // Runs may have been compressed by sq_bitmap_load_cycle, so each is rebuilt as create made it.
    for (uint32_t i = 0; i < bitmap->run_count; ++i) {
        bitmap_deinit(&bitmap->runs[i]);
        bitmap_init(&bitmap->runs[i], bitmap->bits_per_run);
    }
}

void sq_bitmap_add(sq_bitmap_t *bitmap, uint32_t key) {
    sq_bitmap_check(bitmap);
    for_each_position(bitmap, key, [bitmap](uint32_t run, uint32_t p) {
        if (bitmap->runs != nullptr)
            bitmap_set_bit(&bitmap->runs[run], p);
        else
            plain_set(bitmap, p);
        return true;
    });
}

// False proves that the key was not added since the last clear, as the walk met a clear bit and
// stopped. True may also come from bits set by other keys. A set bit count of 0 makes it true for
// every key.
bool sq_bitmap_test(const sq_bitmap_t *bitmap, uint32_t key) {
    sq_bitmap_check(bitmap);
    return for_each_position(bitmap, key, [bitmap](uint32_t run, uint32_t p) {
        return bitmap->runs != nullptr ? bitmap_test_bit(&bitmap->runs[run], p) : plain_test(bitmap, p);
    });
}

bool sq_bitmap_test_and_set(sq_bitmap_t *bitmap, uint32_t key) {
    sq_bitmap_check(bitmap);
    bool all = true;
    for_each_position(bitmap, key, [bitmap, &all](uint32_t run, uint32_t p) {
        if (bitmap->runs != nullptr) {
            // The call stands before `&& all` on purpose: the other way round, short-circuiting
            // would skip setting the bits after the first one found clear.
            all = bitmap_test_and_set_bit(&bitmap->runs[run], p) && all;
        } else if (!plain_test(bitmap, p)) {
            plain_set(bitmap, p);
            all = false;
        }
        // Goes on even after a clear bit, unlike sq_bitmap_test, because the remaining bits have
        // to be set as well.
        return true;
    });
    return all;
}

// Replaces the whole content with the keys of the cycle's entries, leaving out those with cluster
// 0. The key is the entry's hash cast to 32 bits, so a lookup must pass the same 32 bits.
// Compression comes last, once all keys are in; a run that fails to compress costs a warning and
// the loop goes on.
void sq_bitmap_load_cycle(sq_bitmap_t *bitmap, log_t *log, const sq_cycle_t *cycle) {
    sq_bitmap_clear(bitmap);
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    for (uint32_t k = 0; k < buckets; ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        for (uint32_t j = 0, c = sq_cycle_bucket_get_count(bucket); j < c; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster != 0)
                sq_bitmap_add(bitmap, static_cast<uint32_t>(entry.hash));
        }
    }
    if (bitmap->runs == nullptr)
        return;
    for (uint32_t i = 0; i < bitmap->run_count; ++i)
        if (!bitmap_compress(&bitmap->runs[i], bitmap->compression))
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Couldn't compress bitmap run. Perhaps the index is too dense?");
}

uwide sq_bitmap_memory_size(const sq_bitmap_t *bitmap) {
    sq_bitmap_check(bitmap);
    if (bitmap->runs == nullptr)
        return bitmap->bits_per_run / 8 + SQ_BITMAP_OVERHEAD;
    uwide total = SQ_BITMAP_OVERHEAD;
    for (uint32_t i = 0; i < bitmap->run_count; ++i)
        total += bitmap_memory_size(&bitmap->runs[i]);
    return total;
}

// The run stays owned by the bitmap, and the pointer is valid until sq_bitmap_destroy.
bitmap_t *sq_bitmap_get_run(sq_bitmap_t *bitmap, uint32_t run) {
    sq_bitmap_check(bitmap);
    TL_ASSERT(bitmap->runs != nullptr, "Bitmap is not compressed.");
    TL_ASSERT(run < bitmap->run_count, "Run number too high.");
    if (bitmap->runs == nullptr || run >= bitmap->run_count)
        return nullptr;
    return &bitmap->runs[run];
}

// `positions` needs room for the set bit count, 64 at most. Repeated positions are written as they
// come, and the run they belong to is returned. With a count of 0 nothing is written and the
// answer is 0.
uint32_t sq_bitmap_positions(const sq_bitmap_t *bitmap, uint32_t key, uint32_t *positions) {
    sq_bitmap_check(bitmap);
    uint32_t i = 0;
    uint32_t used_run = 0;
    for_each_position(bitmap, key, [&](uint32_t run, uint32_t p) {
        used_run = run;
        positions[i++] = p;
        return true;
    });
    return used_run;
}
