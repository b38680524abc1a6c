/*
 * Parks the pending entries of index cycles in one slotted file and hands them back, one cycle at
 * a time or as a run read into a buffer. A save sends the entries through write_slot and marks the
 * slot in the `pending` bitmap; a take or a batch read goes through read_at, clears the marks and,
 * with none left, lets drop_file_when_idle close and delete the file. Slot size and entry limit
 * come from the settings when a file is made and from its header when one is opened, so the code
 * after that works from the object's copies. The helpers in the anonymous namespace take no lock:
 * they count on the caller holding the mutex, or on an object that is not yet shared, as during
 * creation.
 */
#include "index/sq_index_disk_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "bits/tl_bitmap.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "hash/sf_md5.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index_write_cache.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_index_disk_cache";

namespace {

// Each digest sits directly behind the bytes it covers and ends its header: 144 + 16 = 160 for the
// file header, 28 + 16 = 44 for a slot header. Moving a field means moving these offsets and the
// header sizes together.
constexpr uint32_t kHeaderDigestAt = 144;
constexpr uint32_t kSlotDigestAt = 28;
constexpr uint32_t kEntrySize = sizeof(sq_index_entry_t);
// Largest write cache capacity that a 16-bit count allows: bounds E read from a file.
constexpr uint32_t kMostEntries = 65535;
// Largest single read of a batch.
constexpr uint64_t kReadPiece = 1u << 30;
// Batch buffers are aligned for direct I/O.
constexpr uint64_t kAlignment = 512;

const char *path_of(const sq_index_disk_cache_t *cache) { return rope_get_string(cache->path); }

// Hashes the first `length` bytes and stores the 16 digest bytes at `at`, so the block needs room
// for at + 16. Callers pass the same value for both, which keeps the digest out of its own input
// and lets it be recomputed in place.
void digest_into(uint8_t *block, uint32_t length, uint32_t at) { sf_md5_digest_buffer(block, length, block + at); }

bool digest_matches(const uint8_t *block, uint32_t length, uint32_t at) {
    uint8_t digest[16];
    sf_md5_digest_buffer(block, length, digest);
    return std::memcmp(digest, block + at, sizeof digest) == 0;
}

// Grows the bitmap on demand, at least doubling it so that cycles saved in rising order do not
// cause a copy each time. With a size of 8, n = 8 gives 16 bits, while n = 40 gives 41. The count
// rises only when the bit was clear, so saving the same cycle twice counts once.
void set_pending(sq_index_disk_cache_t *cache, uint32_t n) {
    const uwide size = cache->pending == nullptr ? 0 : tl_bitmap_size(cache->pending);
    if (n >= size) {
        const uwide grown = size == 0 ? uwide{n} + 1 : std::max<uwide>(size * 2, uwide{n} + 1);
        tl_bitmap_t *bigger = cache->pending == nullptr ? tl_bitmap_create(grown)
                                                        : tl_bitmap_resize_copy(cache->pending, grown);
        if (cache->pending != nullptr)
            tl_bitmap_destroy(cache->pending);
        cache->pending = bigger;
    }
    if (!tl_bitmap_test_and_set(cache->pending, n))
        ++cache->pending_count;
}

// A cycle beyond the bitmap reads as not pending, so callers need not compare with its size first.
bool is_pending(const sq_index_disk_cache_t *cache, uint32_t n) {
    return cache->pending != nullptr && n < tl_bitmap_size(cache->pending) && tl_bitmap_test_bit(cache->pending, n);
}

// Does nothing for a bit that is already clear. That keeps pending_count equal to the number of
// set bits and stops it from wrapping below zero.
void clear_pending(sq_index_disk_cache_t *cache, uint32_t n) {
    if (is_pending(cache, n)) {
        tl_bitmap_clear_bit(cache->pending, n);
        --cache->pending_count;
    }
}

// Spares the system call when the file already stands at `offset`. UINT64_MAX means that the place
// is unknown; it is set before the seek, so a failed seek forces a real one next time.
errstack_t *seek_to(sq_index_disk_cache_t *cache, log_t *log, uint64_t offset) {
    if (cache->position == offset)
        return nullptr;
    cache->position = UINT64_MAX;
    if (errstack_t *error = sq_wrap_file_seek(cache->stats, log, true, cache->file, offset, FILE_BEGIN))
        return error;
    cache->position = offset;
    return nullptr;
}

errstack_t *write_block(sq_index_disk_cache_t *cache, log_t *log, uint64_t offset, const uint8_t *block,
                        uint32_t length) {
    if (errstack_t *error = seek_to(cache, log, offset))
        return error;
    // The position is unknown until the write has succeeded, because a failed write may have moved
    // it by any amount. The next access then seeks afresh.
    cache->position = UINT64_MAX;
    if (errstack_t *error = sq_wrap_file_write(cache->stats, log, true, cache->file, block, length))
        return error;
    cache->position = offset + length;
    return nullptr;
}

// Reads up to `length` bytes at `offset`; `*got` the bytes read (the rest stays as is).
errstack_t *read_at(sq_index_disk_cache_t *cache, log_t *log, uint64_t offset, uint8_t *buffer, uint64_t length,
                    uint64_t *got) {
    *got = 0;
    if (errstack_t *error = seek_to(cache, log, offset))
        return error;
    cache->position = UINT64_MAX;
    // Reads in pieces of at most 1 GiB, as the piece length is a 32-bit value: 2.5 GiB takes two
    // full pieces and one half piece. A piece that comes back short ends the loop without an
    // error, and `*got` tells the caller where the data stops.
    while (*got < length) {
        const auto piece = static_cast<uint32_t>(std::min(length - *got, kReadPiece));
        uint32_t n = 0;
        if (errstack_t *error = sq_wrap_file_read(cache->stats, log, true, cache->file, buffer + *got, piece, &n))
            return error;
        *got += n;
        if (n < piece)
            break;
    }
    // A short read leaves the file behind the bytes received, not behind the bytes asked for.
    cache->position = offset + *got;
    return nullptr;
}

// Resets the slot geometry and the pending state of a closed file.
void forget_file(sq_index_disk_cache_t *cache) {
    // file_size is not reset here: delete_file runs after the file is closed and still needs it to
    // lower the disk statistic. The path and the version stay as well.
    cache->file = nullptr;
    cache->position = UINT64_MAX;
    cache->slot_size = 0;
    cache->entries_per_slot = 0;
    cache->slot_count = 0;
    if (cache->pending != nullptr)
        tl_bitmap_destroy(cache->pending);
    cache->pending = nullptr;
    cache->pending_count = 0;
}

errstack_t *close_file(sq_index_disk_cache_t *cache) {
    TL_ASSERT(cache->file != nullptr, "Index disk cache file is already closed.");
    file_t *file = cache->file;
    // The state is reset before the close is tried, so the object counts as closed even when
    // closing reports an error, and the handle cannot be closed a second time.
    forget_file(cache);
    return sq_wrap_file_close_named(true, file);
}

errstack_t *delete_file(sq_index_disk_cache_t *cache, log_t *log) {
    TL_ASSERT(cache->file == nullptr, "Index disk cache file is open.");
    const char *path = path_of(cache);
    if (errstack_t *error = sq_wrap_path_delete(cache->stats, log, true, path, std::strlen(path), FT_FILE))
        return error;
    // Runs only after the delete has succeeded; after a failure the size stays counted for the
    // file that is still there.
    sq_statistics_add(cache->stats, log, SQ_STAT_DISK, -static_cast<int64_t>(cache->file_size));
    cache->file_size = 0;
    return nullptr;
}

// After a slot was taken back: with nothing pending any more the file goes.
errstack_t *drop_file_when_idle(sq_index_disk_cache_t *cache, log_t *log) {
    // A missing file is a success, so callers can ask after each take. The file must be closed
    // before delete_file, which asserts that, and an error in closing leaves the file on disk.
    if (cache->file == nullptr || cache->pending_count != 0)
        return nullptr;
    if (errstack_t *error = close_file(cache))
        return error;
    return delete_file(cache, log);
}

// A header that may be trusted: matching digest, known version, flag 1 and a slot
// size that holds its own header and E entries. Code 6 for a damaged header.
errstack_t *parse_header(sq_index_disk_cache_t *cache, const uint8_t *header, uint64_t got) {
    // The length is tested before the digest, so a file shorter than 160 bytes is judged corrupt
    // without hashing the zeros behind its end. The fields are read only once the digest has
    // matched.
    if (got < SQ_INDEX_DISK_CACHE_HEADER_SIZE || !digest_matches(header, kHeaderDigestAt, kHeaderDigestAt))
        return es_create(SQ_ERROR_CORRUPT, "The index disk cache is corrupt. Fixed.");
    const uint32_t version = en_get_le32(header);
    // This error has a different code from the corrupt cases. sq_index_disk_cache_create deletes
    // the file for SQ_ERROR_CORRUPT only, so a file of an unknown version stays untouched and
    // creation fails.
    if (version != 1 && version != 2) {
        errstack_t *error = es_create(SQ_ERROR_VERSION_TOO_NEW, "Unknown index disk cache file format.");
        es_push(error, "You need a newer version of this program to read this Strathom.");
        return error;
    }
    const uint32_t flag = en_get_le32(header + 4);
    const uint32_t slot_size = en_get_le32(header + 8);
    const uint32_t entries = en_get_le32(header + 12);
    // A matching digest does not prove that the numbers make sense, so they are bounded before
    // anything is allocated from them. The slot size must hold the 160-byte file header, since
    // block 0 has that size too, and may not pass 65535 * 12 + 44 = 786464 bytes. It may exceed
    // what E needs, but not fall below it: E = 100 needs 1244.
    const char *fault = nullptr;
    if (flag != 1)
        fault = "Bad flag.";
    else if (slot_size == 0)
        fault = "Cache cycle size must not be zero.";
    else if (slot_size < SQ_INDEX_DISK_CACHE_HEADER_SIZE || entries > kMostEntries ||
             slot_size > kMostEntries * kEntrySize + SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE ||
             slot_size < uint64_t{entries} * kEntrySize + SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE)
        fault = "Invalid cycle size.";
    if (fault != nullptr) {
        errstack_t *error = es_create(SQ_ERROR_CORRUPT, "%s", fault);
        es_push(error, "The index disk cache is corrupt. Fixed.");
        return error;
    }
    // The object changes only after all the tests have passed.
    cache->version = version;
    cache->slot_size = slot_size;
    cache->entries_per_slot = entries;
    return nullptr;
}

errstack_t *open_file(sq_index_disk_cache_t *cache, log_t *log) {
    TL_ASSERT(cache->file == nullptr, "Index cache file is already open.");
    if (errstack_t *error =
            sq_wrap_file_open(cache->stats, log, true, path_of(cache), FILE_RDWR | FILE_BINARY, &cache->file)) {
        cache->file = nullptr;
        return error;
    }
    // A newly opened file stands at its start, so the header read needs no seek.
    cache->position = 0;
    uint8_t header[SQ_INDEX_DISK_CACHE_HEADER_SIZE] = {};
    uint64_t got = 0;
    uint64_t size = 0;
    errstack_t *error = read_at(cache, log, 0, header, sizeof header, &got);
    if (error == nullptr)
        error = parse_header(cache, header, got);
    if (error == nullptr)
        error = sq_wrap_file_get_length(cache->file, &size);
    if (error != nullptr) {
        // The first error is the one reported; an error in closing is dropped. close_file also
        // clears any geometry that parse_header had stored.
        if (errstack_t *closing = close_file(cache))
            es_destroy(closing);
        return error;
    }
    cache->file_size = size;
    // Block 0 fills a whole slot, yet only the 160 header bytes are subtracted. For a file of
    // whole blocks the division drops the rest of block 0: with S = 1244 and three blocks, (3732 -
    // 160) / 1244 gives 2 slots. The subtraction cannot wrap, because parse_header has already
    // required 160 bytes to be read.
    const uint64_t slots = (size - SQ_INDEX_DISK_CACHE_HEADER_SIZE) / cache->slot_size;
    cache->slot_count = static_cast<uint32_t>(std::min<uint64_t>(slots, UINT32_MAX - 1));
    // The file does not record which slots were taken back, so after an open every slot found
    // counts as pending. Going from the highest number down sizes the bitmap once; going up would
    // grow it again and again.
    for (uint32_t n = cache->slot_count; n-- > 0;)
        set_pending(cache, n);
    return nullptr;
}

// Starts an empty file with the geometry of the current settings, truncating whatever the path
// held. The header fills a whole block of S bytes, so the slot of cycle n begins at (n + 1) * S.
// slot_count stays 0 until write_slot appends.
errstack_t *create_file(sq_index_disk_cache_t *cache, log_t *log) {
    if (errstack_t *error = sq_wrap_file_open(cache->stats, log, true, path_of(cache),
                                              FILE_RDWR | FILE_BINARY | FILE_CREATE | FILE_TRUNC, &cache->file)) {
        cache->file = nullptr;
        return error;
    }
    cache->position = 0;
    cache->version = SQ_INDEX_DISK_CACHE_VERSION;
    cache->slot_size = sq_index_disk_cache_slot_size(cache->settings);
    cache->entries_per_slot = sq_index_disk_cache_entries_per_slot(cache->settings);
    cache->slot_count = 0;
    std::vector<uint8_t> block(cache->slot_size, 0);
    en_put_le32(block.data(), cache->version);
    en_put_le32(block.data() + 4, 1);
    en_put_le32(block.data() + 8, cache->slot_size);
    en_put_le32(block.data() + 12, cache->entries_per_slot);
    digest_into(block.data(), kHeaderDigestAt, kHeaderDigestAt);
    if (errstack_t *error = write_block(cache, log, 0, block.data(), cache->slot_size)) {
        if (errstack_t *closing = close_file(cache))
            es_destroy(closing);
        return error;
    }
    sq_statistics_add(cache->stats, log, SQ_STAT_DISK, cache->slot_size);
    cache->file_size = cache->slot_size;
    return nullptr;
}

// Writes one slot, either over an existing one or directly behind the last. A larger `n` would
// leave a hole and slot_count would not follow it, so sq_index_disk_cache_save_cycle fills the gap
// first. The pending mark is left to the caller.
errstack_t *write_slot(sq_index_disk_cache_t *cache, log_t *log, uint32_t n, const sq_index_entry_t *fresh,
                       uint32_t a, const sq_index_entry_t *gone, uint32_t b) {
    // The sum is taken in 64 bits so that two large counts cannot wrap to a small one. Callers can
    // ask sq_index_disk_cache_can_hold beforehand instead of running into this assertion.
    TL_ASSERT(uint64_t{a} + b <= cache->entries_per_slot, "Too many entries in cycle.");
    TL_ASSERT(a == 0 || fresh != nullptr, "New array is NULL.");
    TL_ASSERT(b == 0 || gone != nullptr, "Deleted array is NULL.");
    TL_ASSERT(SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE + (uint64_t{a} + b) * kEntrySize <= cache->slot_size,
              "Bad cycle size.");
    std::vector<uint8_t> block(cache->slot_size, 0);
    en_put_le32(block.data(), n);
    en_put_le32(block.data() + 4, a);
    en_put_le32(block.data() + 8, b);
    digest_into(block.data(), kSlotDigestAt, kSlotDigestAt);
    uint8_t *at = block.data() + SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE;
    // New entries go first and deleted ones directly behind them, with no mark between; parse_slot
    // splits them again by the two counts. With a = 3, the first deleted entry starts at byte 44 +
    // 3 * 12 = 80 of the slot.
    for (const auto &[entries, count] : {std::pair{fresh, a}, std::pair{gone, b}}) {
        for (uint32_t i = 0; i < count; ++i, at += kEntrySize) {
            en_put_le(at, entries[i].hash, 8);
            en_put_le32(at + 8, entries[i].cluster);
        }
    }
    // The digest covers the slot's header only: the block goes out first with every
    // digest byte inverted and the header follows, so that a write cut short anywhere
    // leaves a slot that fails its digest instead of one that mixes old and new entries.
    const uint64_t offset = (uint64_t{n} + 1) * cache->slot_size;
    for (uint32_t i = kSlotDigestAt; i < SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE; ++i)
        block[i] = static_cast<uint8_t>(~block[i]);
    if (errstack_t *error = write_block(cache, log, offset, block.data(), cache->slot_size))
        return error;
    // Counted after the first write and not after the second, because the file has grown by then
    // even if writing the header fails. An overwritten slot changes neither the size nor the
    // statistic.
    if (n == cache->slot_count) {
        cache->file_size += cache->slot_size;
        sq_statistics_add(cache->stats, log, SQ_STAT_DISK, cache->slot_size);
        cache->slot_count = n + 1;
    }
    // The digest covers bytes 0 to 27, which the inversion did not touch, so hashing again gives
    // the true value. This second write sends just the 44 header bytes, over the ones already
    // there.
    digest_into(block.data(), kSlotDigestAt, kSlotDigestAt);
    return write_block(cache, log, offset, block.data(), SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE);
}

// Parses the slot of cycle `n` into `record` (initialised); a slot that fails any check
// is logged and reads as empty.
void parse_slot(const uint8_t *slot, uint32_t slot_size, uint32_t entries_per_slot, uint32_t n, log_t *log,
                sq_disk_cache_cycle_t *record) {
    const uint32_t a = en_get_le32(slot + 4);
    const uint32_t b = en_get_le32(slot + 8);
    // The stored number must match the cycle asked for, so an intact slot in the wrong place is
    // rejected too. The counts are checked in 64 bits before they size the vector, which keeps
    // damaged counts from causing a huge allocation.
    bool sound = digest_matches(slot, kSlotDigestAt, kSlotDigestAt) && en_get_le32(slot) == n &&
                 uint64_t{a} + b <= entries_per_slot &&
                 SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE + (uint64_t{a} + b) * kEntrySize <= slot_size;
    std::vector<sq_index_entry_t> entries;
    if (sound) {
        entries.resize(uint64_t{a} + b);
        const uint8_t *at = slot + SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE;
        for (auto &entry : entries) {
            entry = {en_get_le64(at), en_get_le32(at + 8)};
            // The digest does not cover the entries, so this is the one test made on them. It also
            // catches a slot whose tail was not read: the callers zero their buffers first, and a
            // zero cluster is not a valid entry.
            sound = sound && entry.cluster != SQ_CLUSTER_NONE;
            at += kEntrySize;
        }
    }
    // The record gets its arrays only after every entry has passed, so a bad slot leaves it empty
    // and not half filled.
    if (!sound) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index disk cache cycle %u is corrupt.", n);
        return;
    }
    // A list without entries leaves its pointer as the initialisation set it. Arrays made here
    // belong to the record and go with sq_disk_cache_cycle_release.
    if (a != 0) {
        record->new_entries = new sq_index_entry_t[a];
        std::copy(entries.begin(), entries.begin() + a, record->new_entries);
        record->new_count = a;
    }
    if (b != 0) {
        record->deleted_entries = new sq_index_entry_t[b];
        std::copy(entries.begin() + a, entries.end(), record->deleted_entries);
        record->deleted_count = b;
    }
}

}  // namespace

// The limit is the largest write cache capacity, so a full write cache fits a slot of a file made
// with the same settings. An open file keeps the limit in its own header.
uint32_t sq_index_disk_cache_entries_per_slot(const sq_settings *settings) {
    return sq_index_write_cache_largest_capacity(settings);
}

uint32_t sq_index_disk_cache_slot_size(const sq_settings *settings) {
    return sq_index_disk_cache_entries_per_slot(settings) * kEntrySize + SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE;
}

void sq_index_disk_cache_check(const sq_index_disk_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Index disk cache is NULL.");
    TL_ASSERT(cache->magic1 == SQ_INDEX_DISK_CACHE_MAGIC1, "Index disk cache mag1.");
    TL_ASSERT(cache->magic2 == SQ_INDEX_DISK_CACHE_MAGIC2, "Index disk cache mag2.");
}

errstack_t *sq_index_disk_cache_create(const sq_settings *settings, sq_statistics_t *stats, log_t *log,
                                       const char *directory, sq_index_disk_cache_t **out) {
    *out = nullptr;
    // The magic numbers, the mutex and the path are set before the first file access, because the
    // error path below hands the object to sq_index_disk_cache_destroy, which checks and uses
    // them.
    auto *cache = new sq_index_disk_cache_t{};
    cache->magic1 = SQ_INDEX_DISK_CACHE_MAGIC1;
    cache->magic2 = SQ_INDEX_DISK_CACHE_MAGIC2;
    cache->settings = settings;
    cache->stats = stats;
    cache->version = SQ_INDEX_DISK_CACHE_VERSION;
    cache->position = UINT64_MAX;
    cache->mutex = tl_mutex_create("index disk cache mutex", false, TL_MUTEX_RANK_NONE);
    if (cache->mutex == nullptr) {
        delete cache;
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Error creating mutex.");
    }
    cache->path = rope_create(directory);
    rope_append_string(cache->path, "index_cache.dat");
    bool exists = false;
    errstack_t *error = sq_wrap_file_exists(stats, log, true, path_of(cache), &exists);
    if (error == nullptr && exists)
        error = open_file(cache, log);
    // Damage is not a failure of creation: the error is logged and freed, and the result of the
    // delete takes its place. If the delete succeeds, the object starts without a file, and the
    // next save that needs one creates it.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        if (log != nullptr)
            log_error_stack(log, LOG_LEVEL_WARNING, AS_MODULE, "", __LINE__, error);
        es_destroy(error);
        error = delete_file(cache, log);
    }
    if (error != nullptr) {
        if (errstack_t *destroying = sq_index_disk_cache_destroy(cache, log))
            es_destroy(destroying);
        return error;
    }
    *out = cache;
    return nullptr;
}

// Takes no lock, since it destroys the mutex itself: no other thread may still use the object. The
// object is freed even when closing the file fails, so the caller must not use it again after an
// error.
errstack_t *sq_index_disk_cache_destroy(sq_index_disk_cache_t *cache, log_t *) {
    sq_index_disk_cache_check(cache);
    errstack_t *error = cache->file != nullptr ? close_file(cache) : nullptr;
    // Repeats the reset that close_file has made, which does no harm, and covers the case without
    // an open file.
    forget_file(cache);
    rope_destroy(cache->path);
    tl_mutex_destroy(cache->mutex);
    cache->magic1 = SQ_INDEX_DISK_CACHE_DEAD1;
    cache->magic2 = SQ_INDEX_DISK_CACHE_DEAD2;
    delete cache;
    return error;
}

errstack_t *sq_index_disk_cache_save_cycle(sq_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                           const sq_index_write_cache_t *write_cache) {
    sq_index_disk_cache_check(cache);
    // The write cache is read before and after the lock is taken, and this mutex does not guard
    // it. The caller must keep it unchanged for the whole call.
    const uint32_t a = sq_index_write_cache_new_count(write_cache);
    const uint32_t b = sq_index_write_cache_deleted_count(write_cache);
    tl_mutex_hold hold(cache->mutex);
    // Nothing to park and no old slot to replace, so no file is created for it. An existing slot
    // is overwritten even with zero entries, because its old entries would otherwise be handed
    // back later.
    if (cycle >= cache->slot_count && a == 0 && b == 0) {
        clear_pending(cache, cycle);
        return nullptr;
    }
    if (cache->file == nullptr)
        if (errstack_t *error = create_file(cache, log))
            return error;
    // Fills the gap with empty slots so that each slot stays at its fixed place. With slot_count 2
    // and cycle 5, slots 2, 3 and 4 are written empty before slot 5, and slot_count ends at 6. The
    // fillers are not marked pending.
    for (uint32_t n = cache->slot_count; n < cycle; ++n)
        if (errstack_t *error = write_slot(cache, log, n, nullptr, 0, nullptr, 0))
            return error;
    if (errstack_t *error = write_slot(cache, log, cycle, sq_index_write_cache_new_entries(write_cache), a,
                                       sq_index_write_cache_deleted_entries(write_cache), b))
        return error;
    // Set last, so a failed write does not add a mark. A mark from an earlier save stays.
    set_pending(cache, cycle);
    return nullptr;
}

errstack_t *sq_index_disk_cache_take_cycle(sq_index_disk_cache_t *cache, log_t *log, uint32_t cycle, bool keep,
                                           sq_disk_cache_cycle_t *record) {
    sq_index_disk_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    // Done before any return, so the record is valid, though empty, when nothing is parked. The
    // second argument is 1 for a version 1 file and 0 otherwise, so the caller can tell how the
    // entries are ordered.
    sq_disk_cache_cycle_init(record, cache->version == 1 ? 1 : 0);
    if (cache->file == nullptr || cycle >= cache->slot_count || !is_pending(cache, cycle))
        return nullptr;
    std::vector<uint8_t> slot(cache->slot_size, 0);
    uint64_t got = 0;
    // An error here returns before the mark is cleared, so the slot stays pending and can be asked
    // for again. A short read is only logged, and parse_slot decides whether what arrived is
    // usable.
    if (errstack_t *error = read_at(cache, log, (uint64_t{cycle} + 1) * cache->slot_size, slot.data(), slot.size(),
                                    &got))
        return error;
    if (got < slot.size())
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index disk cache cycle %u is shorter than expected.",
                            cycle);
    parse_slot(slot.data(), cache->slot_size, cache->entries_per_slot, cycle, log, record);
    if (keep)
        return nullptr;
    // A corrupt slot is also counted as taken back; otherwise it would keep the file alive and
    // repeat its warning at every take.
    clear_pending(cache, cycle);
    if (errstack_t *error = drop_file_when_idle(cache, log)) {
        sq_disk_cache_cycle_release(record);
        sq_disk_cache_cycle_init(record, 0);
        return error;
    }
    return nullptr;
}

// Fetches a run of cycles with one seek and one continuous read, in place of one of each per
// cycle. Parsing waits for sq_index_disk_cache_buffer_get_cycle, which needs no file: the buffer
// carries its own slot size, entry limit and version, and so outlives a file deleted at the end of
// this call. The mutex does not guard the buffer, which must belong to one caller at a time.
errstack_t *sq_index_disk_cache_read_batch(sq_index_disk_cache_t *cache, log_t *log, uint32_t first, uint32_t count,
                                           bool keep, sq_index_disk_cache_buffer_t *buffer) {
    sq_index_disk_cache_check(cache);
    sq_index_disk_cache_buffer_check(buffer);
    tl_mutex_hold hold(cache->mutex);
    buffer->first = first;
    // A file made under other settings can have another slot size than the buffer was allocated
    // for. The old contents are dropped, which is fine because the batch replaces them anyway.
    if (cache->file != nullptr && buffer->slot_size != cache->slot_size) {
        mem_aligned_free(buffer->data);
        buffer->data = static_cast<uint8_t *>(
            mem_aligned_alloc_large(uint64_t{buffer->capacity} * cache->slot_size, kAlignment));
        buffer->slot_size = cache->slot_size;
    }
    if (cache->file != nullptr) {
        buffer->entries_per_slot = cache->entries_per_slot;
        buffer->version = cache->version;
    }
    tl_bitmap_clear_all(buffer->present);
    bool any = false;
    uint32_t low = 0;
    uint32_t high = 0;
    // Cycles beyond the buffer's capacity are neither read nor cleared; they stay pending for a
    // later batch.
    const uint32_t span = std::min(count, buffer->capacity);
    for (uint32_t k = 0; cache->file != nullptr && k < span && uint64_t{first} + k < cache->slot_count; ++k) {
        if (!is_pending(cache, first + k))
            continue;
        tl_bitmap_set_bit(buffer->present, k);
        low = any ? low : k;
        high = k;
        any = true;
    }
    if (!any)
        return nullptr;
    // The read runs from the first pending slot to the last, including those between that are not
    // pending; these lack a `present` bit and are ignored later. With first = 10 and cycles 11 and
    // 14 pending, low is 1 and high is 4, so four slots are read from file offset 12 * S into
    // buffer slot 1.
    const uint64_t length = (uint64_t{high} - low + 1) * buffer->slot_size;
    uint8_t *into = buffer->data + uint64_t{low} * buffer->slot_size;
    // Clears what an earlier batch left, so that after a short read the missing slots fail their
    // digest and do not pass as old data.
    std::memset(into, 0, length);
    uint64_t got = 0;
    if (errstack_t *error = read_at(cache, log, (uint64_t{first} + low + 1) * cache->slot_size, into, length, &got))
        return error;
    if (got < length)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index disk cache cycle %u is shorter than expected.",
                            first + low);
    if (keep)
        return nullptr;
    // Reached only after a successful read. Slots in the gaps had no mark, so just the present
    // ones are cleared.
    for (uint32_t k = low; k <= high; ++k)
        if (tl_bitmap_test_bit(buffer->present, k))
            clear_pending(cache, first + k);
    return drop_file_when_idle(cache, log);
}

errstack_t *sq_index_disk_cache_clear(sq_index_disk_cache_t *cache, log_t *log) {
    sq_index_disk_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    // The marks are cleared one by one through clear_pending so that the count follows, and the
    // file is then dropped as after the last take. Without a file nothing happens.
    for (uint32_t n = 0; cache->file != nullptr && n < cache->slot_count; ++n)
        if (is_pending(cache, n))
            clear_pending(cache, n);
    return drop_file_when_idle(cache, log);
}

bool sq_index_disk_cache_can_hold(const sq_index_disk_cache_t *cache, uint64_t count) {
    sq_index_disk_cache_check(cache);
    // An open file's slots cannot grow, so its own limit counts before the settings'. If the file
    // was made for 1000 entries and the settings now allow 2000, 1500 entries do not fit until
    // that file has gone.
    const uint32_t limit =
        cache->file != nullptr ? cache->entries_per_slot : sq_index_disk_cache_entries_per_slot(cache->settings);
    return count <= limit;
}

errstack_t *sq_index_disk_cache_sync(sq_index_disk_cache_t *cache) {
    sq_index_disk_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->file != nullptr ? sq_wrap_file_sync(cache->file) : nullptr;
}

bool sq_index_disk_cache_is_empty(sq_index_disk_cache_t *cache) {
    sq_index_disk_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    // A file can exist with nothing pending, for instance one that holds a header and no slots, so
    // both conditions are tested.
    return cache->file == nullptr || cache->pending_count == 0;
}

uint64_t sq_index_disk_cache_get_size(sq_index_disk_cache_t *cache) {
    sq_index_disk_cache_check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->file_size;
}

// ---- Batch buffers -------------------------------------------------------------------

sq_index_disk_cache_buffer_t *sq_index_disk_cache_buffer_create(const sq_settings *settings, uint32_t capacity) {
    auto *buffer = new sq_index_disk_cache_buffer_t{};
    buffer->magic1 = SQ_INDEX_DISK_CACHE_BUFFER_MAGIC1;
    buffer->entries_per_slot = sq_index_disk_cache_entries_per_slot(settings);
    buffer->slot_size = sq_index_disk_cache_slot_size(settings);
    buffer->version = SQ_INDEX_DISK_CACHE_VERSION;
    buffer->capacity = capacity;
    buffer->first = 0xFFFFFFFF;
    // A capacity of 0 still gets one bit and one byte, because sq_index_disk_cache_buffer_check
    // requires a data pointer that is not NULL.
    buffer->present = tl_bitmap_create(capacity == 0 ? 1 : capacity);
    buffer->data = static_cast<uint8_t *>(
        mem_aligned_alloc_large(std::max<uint64_t>(1, uint64_t{capacity} * buffer->slot_size), kAlignment));
    // The second magic is set last, once the bitmap and the data exist.
    buffer->magic2 = SQ_INDEX_DISK_CACHE_BUFFER_MAGIC2;
    return buffer;
}

void sq_index_disk_cache_buffer_get_cycle(sq_index_disk_cache_buffer_t *buffer, log_t *log, uint32_t k,
                                          sq_disk_cache_cycle_t *record) {
    sq_index_disk_cache_buffer_check(buffer);
    TL_ASSERT(k < buffer->capacity, "Request for index disk cache cycle at index %u, but buffer only has room for %u.",
              k, buffer->capacity);
    // The record is initialised before the test for presence, so a cycle that was not read gives
    // an empty record and no warning. That differs from a corrupt slot, which is also empty but is
    // logged.
    sq_disk_cache_cycle_init(record, buffer->version == 1 ? 1 : 0);
    if (k >= buffer->capacity || !tl_bitmap_test_bit(buffer->present, k))
        return;
    // Parsing copies the entries into arrays of the record, so the record stays valid after the
    // buffer is reused or destroyed. The same slot can be parsed more than once.
    parse_slot(buffer->data + uint64_t{k} * buffer->slot_size, buffer->slot_size, buffer->entries_per_slot,
               buffer->first + k, log, record);
}

// NULL is accepted here, unlike in the other buffer functions, which assert. The magics are
// overwritten before the memory is freed, so that they no longer match those of a live buffer.
void sq_index_disk_cache_buffer_destroy(sq_index_disk_cache_buffer_t *buffer) {
    if (buffer == nullptr)
        return;
    sq_index_disk_cache_buffer_check(buffer);
    tl_bitmap_destroy(buffer->present);
    mem_aligned_free(buffer->data);
    buffer->data = nullptr;
    buffer->magic1 = SQ_INDEX_DISK_CACHE_BUFFER_DEAD1;
    buffer->magic2 = SQ_INDEX_DISK_CACHE_BUFFER_DEAD2;
    delete buffer;
}

void sq_index_disk_cache_buffer_check(const sq_index_disk_cache_buffer_t *buffer) {
    TL_ASSERT(buffer != nullptr, "Index disk cache buffer is NULL.");
    TL_ASSERT(buffer->magic1 == SQ_INDEX_DISK_CACHE_BUFFER_MAGIC1, "Index disk cache buffer buffer magic 1.");
    TL_ASSERT(buffer->magic2 == SQ_INDEX_DISK_CACHE_BUFFER_MAGIC2, "Index disk cache buffer magic 2.");
    TL_ASSERT(buffer->data != nullptr, "Index disk cache buffer has no buffer.");
}
