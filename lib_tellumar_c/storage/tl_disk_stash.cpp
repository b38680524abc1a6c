/*
 * Stores equal-sized blocks in a data file and commits changes through a journal file, so that an
 * interrupted commit can be replayed. A caller allocates and frees block indexes, sizes the
 * journal cache, fills in the user header and block images, then commits. The journal is written
 * and flushed first; its images and then its header area go to the data file. Free indexes live in
 * a head list inside the header, chained to overflow lists that occupy blocks of their own.
 * Opening reads the header and leading overflow lists, and turns to the journal when these are
 * damaged.
 */
#include "storage/tl_disk_stash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "containers/array.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "hash/md5_isal.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "storage/tl_array_file.h"
#include "storage/tl_free_list.h"
#include "text/rope.h"
#include "threads/tl_deferred_sync.h"

static constexpr const char *AS_MODULE = "tl_disk_stash";

namespace {

typedef unsigned __int128 u128;

constexpr uwide DIGEST = 16;
constexpr uwide ALIGNMENT = 512;           // header and journal buffers suit direct I/O
constexpr uwide PRIMARY = TL_DISK_STASH_PRIMARY_SIZE;
// The digest covers bytes 0 to 91 and fills bytes 92 to 107, so the primary header can be checked
// alone, before the block size that governs everything after it is known.
constexpr uwide PRIMARY_DIGEST_AT = 92;
constexpr uwide TRAILER = 16;              // digest at the end of the header area
constexpr uwide HEADER_OVERHEAD = PRIMARY + TRAILER;  // 124
// Less the 124 bytes of overhead, this leaves at least 56 bytes after the user header for the
// serialised head list.
constexpr uwide MIN_HEADER_EXTRA = 180;    // header area >= U + 180

// Journal preamble offsets, relative to the end of the header area.
constexpr uwide J_SEQUENCE = 0;
constexpr uwide J_COMMITTED = 8;
constexpr uwide J_BLOCKS = 16;
constexpr uwide J_LENGTH = 24;
// The preamble falls into two halves around the digests. The first digest seals the header area
// and preamble bytes 0 to 59; the second seals byte 92 onward, with the index lists and block
// images. Bytes 60 to 91 are the digests themselves, which neither of them covers.
constexpr uwide J_DIGEST1 = 60;
constexpr uwide J_DIGEST2 = 76;
// A second copy of the sequence. After a write that stopped partway, each half may match its own
// digest and yet come from a different journal; unequal sequences expose that.
constexpr uwide J_SEQUENCE2 = 92;
constexpr uwide J_OVERFLOWS = 100;
constexpr uwide J_USERS = 104;
constexpr uwide J_INDEXES = 108;

// ---- Bytes --------------------------------------------------------------------------------------

// File failures take the step's code unless they were a full disk or exhaustion.
errstack_t *recode(errstack_t *error, int32_t code) {
    // A null error passes straight through, so a call can be wrapped in recode without testing its
    // result first.
    if (error != nullptr) {
        int32_t old = es_get_code(error);
        es_set_code(error, old == TL_ERROR_DISK_FULL           ? TL_DISK_STASH_ERROR_DISK_FULL
                           : old == TL_ERROR_OUT_OF_RESOURCES ? TL_DISK_STASH_ERROR_RESOURCES
                                                               : code);
    }
    return error;
}

errstack_t *corrupt(const char *text) { return es_create(TL_DISK_STASH_ERROR_CORRUPT, "%s", text); }

// A failed step of a module whose codes are not ours is reported as damage.
errstack_t *as_corrupt(errstack_t *error) {
    if (error != nullptr)
        es_set_code(error, TL_DISK_STASH_ERROR_CORRUPT);
    return error;
}

rope_t *data_path(const char *name) { return rope_create_printf("%s%s", name, ".dat"); }
rope_t *journal_path(const char *name) { return rope_create_printf("%s%s", name, "_journal.dat"); }

void log_line(log_t *log, log_level level, const char *format, ...) TL_PRINTF(3, 4);
void log_line(log_t *log, log_level level, const char *format, ...) {
    if (log == nullptr)
        return;
    // vsnprintf cuts text longer than the buffer. The finished line is handed on as a "%s"
    // argument, so a percent sign in a file name is not read as a format a second time.
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_printf(log, level, AS_MODULE, "", __LINE__, "%s", text);
}

// ---- Lengths ------------------------------------------------------------------------------------

// Header part of a journal with n block indexes: the header area, the preamble and the
// index lists, rounded up to whole blocks.
u128 header_part(uint32_t bs, uint32_t hb, uint64_t n) {
    // The preamble and lists take 108 + 8n bytes, and (x - 1) / bs + 1 rounds x up, hence the 107
    // and the + 1. With bs = 4096 and hb = 1, n = 498 needs 4092 bytes and gives 2 blocks in
    // total, while n = 499 needs 4100 and gives 3. The 128-bit type keeps a large n from wrapping.
    return static_cast<u128>(bs) * ((static_cast<u128>(n) * 8 + 107) / bs + hb + 1);
}

u128 journal_length(uint32_t bs, uint32_t hb, uint64_t n) {
    // One whole block follows per index, so the length is always a multiple of bs. With bs = 4096,
    // hb = 1 and n = 3 this is 8192 + 12288 = 20480 bytes.
    return header_part(bs, hb, n) + static_cast<u128>(n) * bs;
}

// ---- Primary header -------------------------------------------------------------------------------

struct primary_t {
    uint32_t version;
    uint32_t block_size;
    uint32_t header_blocks;
    uint32_t user_length;
    uint64_t block_count;
};

// Clearing the whole header first gives the bytes not set below (12 to 15 and 28 to 91) a fixed
// value, since the digest covers them too. The digest has to be taken last. Nothing past byte 107
// is touched, so a user header already placed behind it survives.
void write_primary(uint8_t *out, const primary_t &p) {
    block_mem_fill(out, PRIMARY, 0);
    en_put_le(out, p.version, 4);
    en_put_le(out + 4, p.block_size, 4);
    en_put_le(out + 8, p.header_blocks, 4);
    en_put_le(out + 16, p.user_length, 4);
    en_put_le(out + 20, p.block_count, 8);
    sf_md5_digest_buffer(out, PRIMARY_DIGEST_AT, out + PRIMARY_DIGEST_AT);
}

errstack_t *parse_primary(const uint8_t *in, primary_t *p) {
    // Nothing is stored in *p until the digest matches. Geometry is not judged here: read_header
    // and check_journal each test the fields against what they know.
    if (!sf_md5_matches(in, PRIMARY_DIGEST_AT, in + PRIMARY_DIGEST_AT))
        return corrupt("Disk stash primary header corrupt.");
    // write_primary leaves these four bytes zero. As the digest has already matched, another value
    // was written that way rather than damaged later.
    if (en_get_le(in + 12, 4) != 0)
        return corrupt("Disk stash primary header contains invalid magic number.");
    p->version = static_cast<uint32_t>(en_get_le(in, 4));
    p->block_size = static_cast<uint32_t>(en_get_le(in + 4, 4));
    p->header_blocks = static_cast<uint32_t>(en_get_le(in + 8, 4));
    p->user_length = static_cast<uint32_t>(en_get_le(in + 16, 4));
    p->block_count = en_get_le(in + 20, 8);
    return nullptr;
}

// The head list's place in a header area of `h` bytes.
void head_region(uint8_t *area, uwide h, uint32_t user_length, block_t *out) {
    // The list gets what lies between the user header and the trailing digest. With h = 4096 and a
    // 100-byte user header that is bytes 208 to 4079, 3872 in all. A user_length above h - 124
    // would wrap, so the header size must have been checked beforehand.
    block_init(out, area + PRIMARY + user_length, h - HEADER_OVERHEAD - user_length);
}

// Checks the extended header's digest and rebuilds the head list from it (601).
errstack_t *parse_extended(uint8_t *area, uwide h, uint32_t user_length, uint64_t min_index, uint64_t max_index,
                           tl_free_list_t **out) {
    *out = nullptr;
    // The digest comes first so that the list is built only from bytes that are as they were
    // written. It covers the user header as well, so callers copy that out only after this has
    // succeeded. On failure *out stays null and there is nothing to release.
    if (!sf_md5_matches(area + PRIMARY, h - HEADER_OVERHEAD, area + h - TRAILER))
        return corrupt("Disk stash extended header corrupt.");
    block_t region;
    head_region(area, h, user_length, &region);
    if (!tl_free_list_serialised_fits(&region))
        return corrupt("Free list creation failed, length error.");
    return as_corrupt(tl_free_list_deserialise(out, &region, min_index, max_index));
}

// Serialises the head list into the extended header of an area of `h` bytes; its
// digest is the caller's to write.
void fill_extended(uint8_t *area, uwide h, uint32_t user_length, const tl_free_list_t *list) {
    // Only the list's region is written. The user header in front of it must already be in place,
    // because the digest taken later covers both.
    block_t region;
    head_region(area, h, user_length, &region);
    tl_free_list_serialise(list, &region);
    TL_ASSERT(PRIMARY + user_length + block_length(&region) + TRAILER == h, "Total header size length error.");
}

// The extended header's digest as a batch record.
sg_batch_record extended_digest(uint8_t *area, uwide h) {
    // Kept apart from the hashing so that serialise_journal can put this digest in a batch with
    // those of the user blocks.
    return sg_batch_record{area + PRIMARY, h - HEADER_OVERHEAD, area + h - TRAILER};
}

// Serialises the head list and seals the extended header of an area of `h` bytes.
void seal_extended(uint8_t *area, uwide h, uint32_t user_length, const tl_free_list_t *list) {
    fill_extended(area, h, user_length, list);
    sg_batch_record record = extended_digest(area, h);
    sf_md5_digest_buffer(record.data, record.length, record.digest);
}

// ---- Overflow records -----------------------------------------------------------------------------

tl_disk_stash_overflow_t *record_of(link_t *link) {
    // Steps back from the embedded link to the record that holds it. Null is passed on, so the end
    // of the chain comes out as a null record in the helpers below.
    return link == nullptr ? nullptr
                           : reinterpret_cast<tl_disk_stash_overflow_t *>(reinterpret_cast<uint8_t *>(link) -
                                                                           offsetof(tl_disk_stash_overflow_t, link));
}

tl_disk_stash_overflow_t *first_record(const tl_disk_stash_t *stash) {
    // stash->overflows is the anchor of the ring and belongs to no record. Ring order is chain
    // order: the first record is the list the head list points to, and each list names the block
    // of the one after it.
    return record_of(link_next(&stash->overflows, &stash->overflows));
}

tl_disk_stash_overflow_t *last_record(const tl_disk_stash_t *stash) {
    return record_of(link_prev(&stash->overflows, &stash->overflows));
}

tl_disk_stash_overflow_t *next_record(const tl_disk_stash_t *stash, tl_disk_stash_overflow_t *record) {
    return record_of(link_next(&stash->overflows, &record->link));
}

void record_check(const tl_disk_stash_overflow_t *record) {
    TL_ASSERT(record != nullptr, "NULL overflow.");
    TL_ASSERT(record->magic1 == TL_DISK_STASH_OVERFLOW_MAGIC1, "Mag1.");
    TL_ASSERT(record->magic2 == TL_DISK_STASH_OVERFLOW_MAGIC2, "Mag2.");
}

// The record takes ownership of the list. A null list marks a placeholder that parse_journal makes
// from a bare index. Placeholders and loaded records are never mixed: before adding a record the
// other code drops the placeholders, so testing the first record's list tells about the whole
// ring.
tl_disk_stash_overflow_t *record_create(uint64_t index, tl_free_list_t *list, bool modified) {
    TL_ASSERT(index != 0, "Attempt to create overflow at index 0.");
    auto *record = static_cast<tl_disk_stash_overflow_t *>(mem_alloc(sizeof(tl_disk_stash_overflow_t)));
    record->magic1 = TL_DISK_STASH_OVERFLOW_MAGIC1;
    link_init(&record->link);
    record->block_index = index;
    record->modified = modified ? 1 : 0;
    record->list = list;
    record->magic2 = TL_DISK_STASH_OVERFLOW_MAGIC2;
    return record;
}

void record_destroy(tl_disk_stash_overflow_t *record) {
    record_check(record);
    // Unlinking here lets drop_records simply take the first record until the ring is empty.
    link_remove(&record->link);
    if (record->list != nullptr)
        tl_free_list_destroy(record->list);
    // With the magics changed, record_check fails on a pointer kept past this point, for as long
    // as the memory has not been reused.
    record->magic1 = TL_DISK_STASH_OVERFLOW_DEAD1;
    record->magic2 = TL_DISK_STASH_OVERFLOW_DEAD2;
    mem_free(record);
}

void drop_records(tl_disk_stash_t *stash) {
    while (!link_is_empty(&stash->overflows))
        record_destroy(first_record(stash));
}

// link_count includes the anchor, so one is taken off.
uint64_t record_count(const tl_disk_stash_t *stash) { return link_count(&stash->overflows) - 1; }

// ---- Journal cache --------------------------------------------------------------------------------

// Sizes the cache to `size` bytes, keeping its contents; new bytes are zero. False
// when memory is short (only with `may_fail`).
bool cache_resize(tl_disk_stash_t *stash, uwide size, bool may_fail) {
    TL_ASSERT(size != 0, "Attempt to allocate empty journal cache.");
    block_t *cache = &stash->journal_cache;
    void *address = cache->address;
    // An empty cache has length 0, so a first allocation is zeroed from its start by the same fill
    // that clears the tail when growing.
    const uwide old = cache->length;
    if (address == nullptr) {
        address = may_fail ? mem_aligned_try_alloc(size, ALIGNMENT) : mem_aligned_alloc(size, ALIGNMENT);
        if (address == nullptr)
            return false;
    } else if (size != old) {
        // On failure the stash still holds the old address and length, as only block_init below
        // changes them. Reallocation may move the buffer, so pointers taken from cache_bytes
        // earlier, including blocks handed to the caller, end with this call.
        if (may_fail) {
            if (!mem_aligned_try_realloc(&address, size))
                return false;
        } else {
            mem_aligned_realloc(&address, size);
        }
    }
    // Shrinking clears nothing and growing keeps what was there. Old image bytes can therefore
    // remain in the cache until the caller or serialise_journal writes over them.
    if (size > old)
        block_mem_fill(static_cast<uint8_t *>(address) + old, size - old, 0);
    block_init(cache, address, size);
    stash->peak_journal_cache_length = std::max<uint64_t>(stash->peak_journal_cache_length, size);
    return true;
}

void cache_free(tl_disk_stash_t *stash) {
    mem_aligned_free(stash->journal_cache.address);
    block_init(&stash->journal_cache, nullptr, 0);
}

uint8_t *cache_bytes(tl_disk_stash_t *stash) { return stash->journal_cache.address; }

// The block size lives in the data file.
uint32_t bs_of(const tl_disk_stash_t *stash) { return tl_array_file_get_block_size(stash->data); }
// The block count is widened first so that the product is not formed in 32 bits.
uwide area_of(const tl_disk_stash_t *stash) { return uwide{stash->header_blocks} * bs_of(stash); }

// ---- Reading a header ------------------------------------------------------------------------------

struct header_t {
    primary_t primary;
    tl_free_list_t *list;
    block_t *user_header;
};

// A short read is treated as a broken precondition rather than a file error, so callers ask only
// for blocks they already know the file to hold.
errstack_t *read_exact(tl_array_file_t *file, iostat_t *io, uint64_t first, uint64_t count, void *buffer) {
    bool short_read = true;
    errstack_t *error = recode(tl_array_file_read_blocks(file, io, first, count, &short_read, buffer),
                               TL_DISK_STASH_ERROR_READ);
    if (error == nullptr)
        TL_ASSERT(!short_read, "Unexpected short read.");
    return error;
}

// Reads and checks the header of `file` (the data file, or the journal file when
// falling back), fitting the file to the header's geometry.
errstack_t *read_header(tl_array_file_t *file, bool is_data, const char *display, iostat_t *io, log_t *log,
                        header_t *out) {
    out->list = nullptr;
    out->user_header = nullptr;
    // The real block size is inside the header, so the file is first viewed as 108-byte blocks:
    // block 0 is then exactly the primary header, and a count of 0 means that the file cannot hold
    // one.
    tl_array_file_set_block_size(file, PRIMARY);
    uint64_t count = 0;
    bool complete = false;
    errstack_t *error = recode(tl_array_file_refresh_length(file, &count, &complete), TL_DISK_STASH_ERROR_READ);
    if (error != nullptr)
        return error;
    if (count < 1)
        return corrupt("Disk stash corrupt, too small.");
    auto *primary_bytes = static_cast<uint8_t *>(mem_aligned_alloc(PRIMARY, ALIGNMENT));
    error = read_exact(file, io, 0, 1, primary_bytes);
    if (error == nullptr)
        error = parse_primary(primary_bytes, &out->primary);
    mem_aligned_free(primary_bytes);
    if (error != nullptr)
        return error;
    const primary_t &p = out->primary;
    // Both sides are 64-bit, so neither the product nor the sum wraps. A header block count of
    // zero fails here too, which is what allows later code to compute block_count - 1.
    if (uint64_t{p.block_size} * p.header_blocks < uint64_t{p.user_length} + MIN_HEADER_EXTRA)
        return corrupt("Disk stash header size mismatch.");
    if (p.block_size < TL_DISK_STASH_MIN_BLOCK_SIZE)
        return corrupt("Disk stash header corrupt, blocks too small.");
    // Equality is allowed: a stash with no initial blocks consists of its header area alone, and
    // its highest index is then one below its lowest.
    if (p.block_count < p.header_blocks)
        return corrupt("Disk stash corrupt, too small.");
    if (static_cast<u128>(p.block_count) * p.block_size > UINT64_MAX)  // beyond what a file can address
        return corrupt("Disk stash header size mismatch.");

    // From here on counts are in real blocks. The file's length has to be fetched again, because
    // the earlier count was in units of 108 bytes.
    tl_array_file_set_block_size(file, p.block_size);
    error = recode(tl_array_file_refresh_length(file, &count, &complete), TL_DISK_STASH_ERROR_READ);
    if (error != nullptr)
        return error;
    if (count < p.header_blocks)
        return corrupt("Disk stash corrupt, too small.");
    bool cut = false;
    // A tail shorter than a block cannot be addressed by index. It is cut off and leads to the
    // warning below instead of failing the open.
    if (!complete) {
        uint64_t removed = 0;
        error = recode(tl_array_file_trim_partial_block(file, io, &cut, &removed), TL_DISK_STASH_ERROR_WRITE);
        if (error != nullptr)
            return error;
    }
    // Only the data file has to agree with block_count. A journal carries the same header area at
    // its start, but its own length follows from the lists and images in it, so it is left alone.
    // For data, blocks past the count are dropped; for a count of 100 and a file of 103 blocks,
    // the last three go.
    if (is_data) {
        if (count > p.block_count) {
            error = recode(tl_array_file_truncate(file, io, p.block_count), TL_DISK_STASH_ERROR_WRITE);
            if (error != nullptr)
                return error;
            cut = true;
        }
        if (tl_array_file_get_capacity(file) < p.block_count) {
            error = recode(tl_array_file_set_capacity(file, io, p.block_count), TL_DISK_STASH_ERROR_WRITE);
            if (error != nullptr)
                return error;
        }
    }
    if (cut)
        log_line(log, LOG_LEVEL_WARNING, "Ignoring excess trailing bytes in %s.", display);

    const uwide h = uwide{p.header_blocks} * p.block_size;
    auto *area = static_cast<uint8_t *>(mem_aligned_alloc(h, ALIGNMENT));
    error = read_exact(file, io, 0, p.header_blocks, area);
    // Valid free indexes run from the first block behind the header area to the last one the
    // header counts.
    if (error == nullptr)
        error = parse_extended(area, h, p.user_length, p.header_blocks, p.block_count - 1, &out->list);
    // A missing user header becomes a block of length zero, not null, so the caller receives an
    // object to destroy on every success.
    if (error == nullptr)
        out->user_header = p.user_length == 0 ? block_create_zeroed(0) : block_create_copy(area + PRIMARY, p.user_length);
    mem_aligned_free(area);
    return error;
}

// ---- Loading overflow lists ----------------------------------------------------------------------

errstack_t *load_overflows(tl_disk_stash_t *stash, iostat_t *io) {
    tl_free_list_t *head = stash->free_list;
    // The head list and the stash both carry the index range. They must agree before lists are
    // read, since the range is handed on to each list deserialised below.
    TL_ASSERT(tl_free_list_max_index(head) + 1 == stash->block_count, "Free list out of sync with file size.");
    TL_ASSERT(tl_free_list_min_index(head) == stash->header_blocks, "Free list out of sync with header size.");
    // Placeholders left by a parsed journal carry no list and would stop the walk, so they give
    // way to lists read from the data file.
    tl_disk_stash_overflow_t *first = first_record(stash);
    if (first != nullptr && first->list == nullptr)
        drop_records(stash);

    const uint32_t bs = bs_of(stash);
    // Counts the free indexes held in memory. With 500 in the head, 400 in each overflow list and
    // a threshold of 1000, the first list brings 900 and the second 1300, where the walk stops.
    uint64_t total = tl_free_list_active_count(head);
    uint64_t next = tl_free_list_overflow_index(head);
    // What the previous list of the chain knows of the next one.
    uint32_t expect_capacity = tl_free_list_overflow_capacity(head);
    uint32_t expect_active = tl_free_list_overflow_active_count(head);
    tl_disk_stash_overflow_t *cursor = first_record(stash);
    uint64_t walked = 0;
    uint8_t *buffer = nullptr;
    errstack_t *error = nullptr;
    // The first overflow list is loaded whatever the threshold, because allocate and free exchange
    // indexes with it and have no way to read it themselves. Lists beyond the threshold stay on
    // disk.
    for (bool first_pass = true; next != 0 && (first_pass || total < stash->keep_threshold); first_pass = false) {
        // A chain longer than the file has blocks can only be a loop.
        if (next >= stash->committed_block_count || ++walked > stash->block_count) {
            error = corrupt("Disk stash free list corrupt, read reference out of range.");
            break;
        }
        tl_free_list_t *list = nullptr;
        if (cursor != nullptr) {
            record_check(cursor);
            // Lists already in memory are followed, not read again, so their unsaved changes are
            // kept. Reading sets in only where the ring ends.
            TL_ASSERT(cursor->block_index == next, "Overflow list inconsistent.");
            list = cursor->list;
            cursor = next_record(stash, cursor);
        } else {
            // The buffer is allocated at the first real read and reused for the following ones; a
            // walk entirely in memory needs none.
            if (buffer == nullptr)
                buffer = static_cast<uint8_t *>(mem_aligned_alloc(bs, ALIGNMENT));
            error = read_exact(stash->data, io, next, 1, buffer);
            if (error != nullptr)
                break;
            // An overflow block is the serialised list followed by its digest in the last 16
            // bytes, the form serialise_journal gives it.
            if (!sf_md5_matches(buffer, bs - DIGEST, buffer + bs - DIGEST)) {
                error = corrupt("Disk stash free list overflow corrupt.");
                break;
            }
            block_t region;
            block_init(&region, buffer, bs - DIGEST);
            if (!tl_free_list_serialised_fits(&region)) {
                error = corrupt("Free list creation failed, length error.");
                break;
            }
            error = as_corrupt(tl_free_list_deserialise(&list, &region, stash->header_blocks, stash->block_count - 1));
            if (error != nullptr)
                break;
            // The list before this one knows its counts exactly; a difference means
            // the chain on disk does not belong together.
            if (tl_free_list_capacity(list) != expect_capacity || tl_free_list_active_count(list) != expect_active) {
                tl_free_list_destroy(list);
                error = corrupt("Disk stash free list overflow corrupt.");
                break;
            }
            tl_disk_stash_overflow_t *record = record_create(next, list, false);
            // Inserting before the anchor appends at the tail and keeps ring order equal to chain
            // order. Records added before a later failure stay in the ring.
            link_insert_before(&stash->overflows, &record->link);
        }
        // A list taken from memory also updates the expectations, so the first one read from disk
        // is checked against what its predecessor in memory says, not what an older copy says.
        total += tl_free_list_active_count(list);
        next = tl_free_list_overflow_index(list);
        expect_capacity = tl_free_list_overflow_capacity(list);
        expect_active = tl_free_list_overflow_active_count(list);
    }
    mem_aligned_free(buffer);
    return error;
}

// ---- Journal ----------------------------------------------------------------------------------------

// What a journal's preamble says, once its digests matched.
struct journal_view_t {
    uint64_t length;    // bytes of the journal proper; an older, longer one may follow
    uint64_t blocks;    // the data file's block count it commits
    uint64_t sequence;
    uint32_t overflows;  // i
    uint32_t users;      // k
};

// Checks the `a` bytes of a journal at `c` against this stash and their digests
// (every failure is 601).
errstack_t *check_journal(const tl_disk_stash_t *stash, const uint8_t *c, uwide a, journal_view_t *view) {
    const uint32_t bs = bs_of(stash);
    const uint32_t hb = stash->header_blocks;
    const uwide h = area_of(stash);
    const u128 minimum = journal_length(bs, hb, 0);
    // The length must have been checked by the caller (journal_file_length does), since the
    // offsets below are used without further tests until the length field is read.
    TL_ASSERT(a >= minimum, "Journal too small.");
    primary_t p;
    errstack_t *error = parse_primary(c, &p);
    if (error != nullptr)
        return error;
    // The three comparisons come before any use of h: the extended digest and the preamble are
    // found through this stash's geometry, and a journal of another shape would have them
    // elsewhere.
    if (p.block_size != bs)
        return corrupt("Journal block size mismatch.");
    if (p.header_blocks != hb)
        return corrupt("Journal header block count mismatch.");
    if (p.user_length != stash->user_header_length)
        return corrupt("Journal user header size mismatch.");
    if (!sf_md5_matches(c + PRIMARY, h - HEADER_OVERHEAD, c + h - TRAILER))
        return corrupt("Disk stash journal extended header corrupt.");
    // Covers the header area and preamble bytes 0 to 59. It has to match before the length and
    // block count in that range are used.
    if (!sf_md5_matches(c, h + J_DIGEST1, c + h + J_DIGEST1))
        return corrupt("Disk stash journal corrupt.");

    // This length decides how far the second digest reaches, so it is held against the bytes
    // present first. A file longer than it is accepted.
    const uint64_t length = en_get_le(c + h + J_LENGTH, 4);
    if (a < length)
        return corrupt("Disk stash journal incomplete.");
    if (length < minimum)  // sealed by the first digest: only a writer's fault gets here
        return corrupt("Journal too small.");
    // At least hb blocks means that blocks - 1 cannot wrap in the callers, and the product test
    // keeps byte offsets within 64 bits.
    const uint64_t blocks = en_get_le(c + h + J_BLOCKS, 8);
    if (blocks < hb || static_cast<u128>(blocks) * bs > UINT64_MAX)
        return corrupt("Disk stash journal corrupt.");
    if (!sf_md5_matches(c + h + J_SEQUENCE2, length - h - J_SEQUENCE2, c + h + J_DIGEST2))
        return corrupt("Disk stash journal corrupt.");
    // Both digests can match while the halves belong to different commits, for instance when a new
    // first half sits in front of an older second half. The repeated sequence ties them together.
    const uint64_t sequence = en_get_le(c + h + J_SEQUENCE, 8);
    if (en_get_le(c + h + J_SEQUENCE2, 8) != sequence)
        return corrupt("Disk stash journal incomplete, ID mismatch.");
    const uint32_t i = static_cast<uint32_t>(en_get_le(c + h + J_OVERFLOWS, 4));
    const uint32_t k = static_cast<uint32_t>(en_get_le(c + h + J_USERS, 4));
    // The counts lead back to the length. With bs = 4096 and hb = 1, two overflow lists and one
    // user block must give 20480. This proves that the index lists and images lie within the
    // checked bytes; the index values themselves are left to the callers.
    if (journal_length(bs, hb, uint64_t{i} + k) != length)
        return corrupt("Journal length mismatch.");
    *view = journal_view_t{length, blocks, sequence, i, k};
    return nullptr;
}

// Parses the journal in the cache (every failure is 601).
errstack_t *parse_journal(tl_disk_stash_t *stash) {
    const uint8_t *c = cache_bytes(stash);
    const uwide a = stash->journal_cache.length;
    journal_view_t view;
    errstack_t *error = check_journal(stash, c, a, &view);
    if (error != nullptr)
        return error;
    const uint64_t length = view.length;
    const uint64_t blocks = view.blocks;
    const uint32_t i = view.overflows;
    const uint32_t k = view.users;
    const uint32_t hb = stash->header_blocks;
    // From here the stash is changed. A failure in the range checks below leaves some placeholders
    // and a partly filled index array behind; load_overflows later drops the placeholders.
    stash->journal_block_count = blocks;
    drop_records(stash);
    const uint8_t *indexes = c + area_of(stash) + J_INDEXES;
    for (uint32_t r = 0; r < i; ++r) {
        // The header area may not be a target, as an image written there would replace the header.
        // The journal's own block count is the upper limit, since a journal may add blocks the
        // stash does not have yet.
        uint64_t index = en_get_le(indexes + uwide{r} * 8, 8);
        if (index > blocks - 1 || index < hb)
            return corrupt("Disk stash journal has overflow blocks out of range.");
        tl_disk_stash_overflow_t *record = record_create(index, nullptr, false);
        link_insert_before(&stash->overflows, &record->link);
    }
    // User indexes follow directly behind the i overflow indexes in the same list.
    array_set_length(stash->user_block_indexes, k);
    for (uint32_t j = 0; j < k; ++j) {
        uint64_t index = en_get_le(indexes + (uwide{i} + j) * 8, 8);
        if (index > blocks - 1 || index < hb)
            return corrupt("Disk stash journal has user blocks out of range.");
        array_set(stash->user_block_indexes, j, &index);
    }
    stash->journal_overflow_count = i;
    stash->seal_user_blocks = 0;  // the images read carry their digests
    // The next commit counts on from here, so its number is above that of the journal just read.
    // Taking the maximum keeps the counter from running backwards when an older journal is read.
    stash->journal_sequence = std::max(stash->journal_sequence, view.sequence);
    // This must stay the last step, because c and indexes point into the cache and resizing may
    // move it. Afterwards the cache ends exactly with this journal.
    if (a > length)  // an older, longer journal lies beneath this one
        cache_resize(stash, length, false);
    return nullptr;
}

// Reads the whole journal file into the cache and parses it; `*user_header` (when
// asked for) receives a copy of the journal's user header, NULL when U is 0.
// The journal file's length in bytes, refused when no journal could be that long.
errstack_t *journal_file_length(tl_disk_stash_t *stash, uint64_t *length) {
    TL_ASSERT(stash->journal != nullptr && tl_array_file_is_open(stash->journal), "Can't read NULL journal.");
    uint64_t count = 0;
    bool complete = false;
    errstack_t *error = recode(tl_array_file_refresh_length(stash->journal, &count, &complete),
                               TL_DISK_STASH_ERROR_READ);
    if (error != nullptr)
        return error;
    const uint64_t a = tl_array_file_get_length(stash->journal);
    // The limit is applied before any memory is taken, so a damaged or foreign file cannot lead to
    // a huge allocation.
    if (a > TL_DISK_STASH_JOURNAL_LIMIT)
        return corrupt("Disk stash journal too big.");
    if (a == 0)
        return corrupt("Disk stash journal empty.");
    if (a < journal_length(bs_of(stash), stash->header_blocks, 0))
        return corrupt("Disk stash journal too small.");
    // The length need not be a whole number of blocks, hence the extra block. With 4096-byte
    // blocks and 10000 bytes, count is 2 and three blocks cover the tail.
    if (tl_array_file_get_capacity_bytes(stash->journal) < a) {
        error = recode(tl_array_file_set_capacity(stash->journal, nullptr, count + 1), TL_DISK_STASH_ERROR_READ);
        if (error != nullptr)
            return error;
    }
    *length = a;
    return nullptr;
}

// Reads by bytes from offset 0, since the file may end inside a block. The caller supplies the
// buffer, which lets the stash's cache or a separate one be filled.
errstack_t *read_journal_bytes(tl_disk_stash_t *stash, iostat_t *io, uint8_t *out, uint64_t length) {
    bool short_read = true;
    errstack_t *error = recode(tl_array_file_read_bytes(stash->journal, io, 0, 0, &short_read, out, length),
                               TL_DISK_STASH_ERROR_READ);
    TL_ASSERT(error != nullptr || !short_read, "Unexpected short read.");
    return error;
}

// Overwrites the cache, the user block indexes and the overflow records, so a commit being
// prepared does not survive this call. The data file and the free list are left as they are.
errstack_t *read_journal(tl_disk_stash_t *stash, iostat_t *io, block_t **user_header) {
    if (user_header != nullptr)
        *user_header = nullptr;
    uint64_t a = 0;
    errstack_t *error = journal_file_length(stash, &a);
    if (error != nullptr)
        return error;
    // The size comes from a file, so lack of memory is returned as an error here, unlike in
    // prepare, where the caller chose the size.
    if (!cache_resize(stash, a, true))
        return es_create(TL_DISK_STASH_ERROR_RESOURCES, "Out of memory reading disk stash journal.");
    error = read_journal_bytes(stash, io, cache_bytes(stash), a);
    if (error != nullptr)
        return error;
    error = parse_journal(stash);
    if (error == nullptr && user_header != nullptr && stash->user_header_length != 0)
        *user_header = block_create_copy(cache_bytes(stash) + PRIMARY, stash->user_header_length);
    return error;
}

// Makes sure blocks below `blocks` may be written to the data file.
errstack_t *reserve_data(tl_disk_stash_t *stash, iostat_t *io, uint64_t blocks) {
    // Capacity only grows. Asking again for blocks already covered costs nothing, which is why
    // callers do not test beforehand.
    if (tl_array_file_get_capacity(stash->data) >= blocks)
        return nullptr;
    return recode(tl_array_file_set_capacity(stash->data, io, blocks), TL_DISK_STASH_ERROR_WRITE);
}

errstack_t *write_block(tl_disk_stash_t *stash, iostat_t *io, uint64_t index, const uint8_t *image) {
    return recode(tl_array_file_write_blocks(stash->data, io, index, 1, image), TL_DISK_STASH_ERROR_WRITE);
}

errstack_t *flush_data(tl_disk_stash_t *stash) {
    return recode(tl_array_file_flush(stash->data), TL_DISK_STASH_ERROR_WRITE);
}

// The body of the data file's deferred sync.
errstack_t *run_data_sync(void *argument) {
    // Runs through the deferred sync or is called directly. It touches no flag of the stash, so
    // the caller has to set data_unsynced or data_rewrite from the result.
    auto *stash = static_cast<tl_disk_stash_t *>(argument);
    return recode(tl_array_file_sync(stash->data), TL_DISK_STASH_ERROR_WRITE);
}

void start_data_sync(tl_disk_stash_t *stash) {
    // Does nothing after a synced apply, which leaves no writes outstanding, or while an earlier
    // sync has not been collected. data_unsynced stays set, because a started sync has not
    // succeeded yet.
    if (stash->data_unsynced != 0 && !tl_deferred_sync_pending(stash->data_sync))
        tl_deferred_sync_start(stash->data_sync, run_data_sync, stash);
}

// Collects the data file's started sync. A failure leaves the last commit's writes to
// be written again (`settle_data`).
errstack_t *collect_data_sync(tl_disk_stash_t *stash) {
    // No wait for the sync is needed elsewhere: whatever closes, renames or replaces the data file
    // handle comes through here or collects directly.
    errstack_t *error = tl_deferred_sync_collect(stash->data_sync);
    if (error != nullptr)
        stash->data_rewrite = 1;
    return error;
}

// Writes the block images of the journal at `c` (i overflow lists, then k user blocks,
// from the end of the header part, at the indexes its preamble lists), then its header
// area; with `synced` each step is flushed before the next, else the writes are left
// for a later sync.
errstack_t *apply_journal_bytes(tl_disk_stash_t *stash, iostat_t *io, const uint8_t *c, bool synced) {
    const uint32_t bs = bs_of(stash);
    const uint8_t *pre = c + area_of(stash);
    // The counts and indexes are read from the journal bytes, not from the stash, so the same code
    // serves a fresh commit, a replay and a repair from a separate buffer. Those bytes must have
    // been built by serialise_journal or passed check_journal.
    const uint64_t n = en_get_le(pre + J_OVERFLOWS, 4) + en_get_le(pre + J_USERS, 4);
    const uwide images = static_cast<uwide>(header_part(bs, stash->header_blocks, n));
    errstack_t *error = reserve_data(stash, io, stash->block_count);
    if (error != nullptr)
        return error;
    // Set before the first write, because a write that fails partway may still have changed the
    // file.
    stash->data_unsynced = 1;
    // Image r belongs to index r. With bs = 4096, hb = 1 and n = 3 the images start at 8192, 12288
    // and 16384. They are written in order, so if an index occurs twice the later image stays.
    for (uint64_t r = 0; r < n && error == nullptr; ++r)
        error = write_block(stash, io, en_get_le(pre + J_INDEXES + r * 8, 8), c + images + r * bs);
    // The blocks are flushed before the header that refers to them. Otherwise the header could
    // reach the disk first and name overflow lists that are not there yet.
    if (error == nullptr && synced)
        error = flush_data(stash);
    // The journal begins with a complete header area, so its first header_blocks blocks are
    // written unchanged as the data file's header.
    if (error == nullptr)
        error = recode(tl_array_file_write_blocks(stash->data, io, 0, stash->header_blocks, c),
                       TL_DISK_STASH_ERROR_WRITE);
    if (error == nullptr && synced)
        error = flush_data(stash);
    if (error == nullptr && synced)
        stash->data_unsynced = 0;
    return error;
}

// A failed sync leaves the last commit's data-file writes uncertain: the kernel may
// have dropped the pages it could not write, and later syncs report success without
// them. The journal, flushed before those writes and not overwritten since, still
// holds their images: they are read back from its file, written again and synced.
errstack_t *rewrite_last_commit(tl_disk_stash_t *stash, iostat_t *io) {
    uint64_t a = 0;
    errstack_t *error = journal_file_length(stash, &a);
    if (error != nullptr)
        return error;
    // A buffer of its own is used because the cache may already hold the next commit: settle_data
    // calls this after the caller has filled in user header and images.
    auto *c = static_cast<uint8_t *>(mem_aligned_try_alloc(a, ALIGNMENT));
    if (c == nullptr)
        return es_create(TL_DISK_STASH_ERROR_RESOURCES, "Out of memory reading disk stash journal.");
    journal_view_t view{};
    error = read_journal_bytes(stash, io, c, a);
    if (error == nullptr)
        error = check_journal(stash, c, a, &view);
    // journal_sequence is the number last issued or read, and serialise_journal raises it only
    // once the data file is settled. Another number in the file means that these are not the
    // images that went missing.
    if (error == nullptr && view.sequence != stash->journal_sequence)
        error = corrupt("Disk stash journal is not the last commit's.");
    const uint8_t *indexes = c + area_of(stash) + J_INDEXES;
    for (uint64_t r = 0; error == nullptr && r < uint64_t{view.overflows} + view.users; ++r) {
        // check_journal does not look at the index values. They are all tested before the first
        // write, so a bad one at the end cannot leave a half-finished repair.
        const uint64_t index = en_get_le(indexes + r * 8, 8);
        if (index < stash->header_blocks || index >= view.blocks)
            error = corrupt("Disk stash journal has blocks out of range.");
    }
    if (error == nullptr)
        error = apply_journal_bytes(stash, io, c, false);
    // The repair counts only once it is on disk, so it is synced here and not handed to the
    // deferred sync.
    if (error == nullptr)
        error = run_data_sync(stash);
    mem_aligned_free(c);
    return error;
}

void log_failure(const tl_disk_stash_t *stash, log_t *log, const char *what, const errstack_t *error) {
    char text[ES_TEXT_SIZE];
    uwide length = 0;
    es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
    log_line(log, LOG_LEVEL_WARNING, "%s %s (%s). Writing the last commit again.",
             rope_get_string(stash->display_name), what, text);
}

// Once a sync or a write of the last commit's data-file writes failed, writes them
// again from the journal; the need stays while that fails. A data file untrusted
// since a failed synced commit is refused until the journal is replayed.
errstack_t *mend_data(tl_disk_stash_t *stash, iostat_t *io) {
    errstack_t *error = nullptr;
    // data_rewrite means that the journal can restore the data file from here; data_failed means
    // that only tl_disk_stash_apply_journal may. While data_failed is set no repair is tried, and
    // the call ends in an error below.
    if (stash->data_failed == 0 && stash->data_rewrite != 0) {
        error = rewrite_last_commit(stash, io);
        if (error == nullptr) {
            stash->data_rewrite = 0;
            stash->data_unsynced = 0;
        }
    }
    if (error == nullptr && stash->data_failed != 0)
        error = es_create(TL_DISK_STASH_ERROR_WRITE, "Disk stash %s data file not on disk since an earlier failure.",
                          rope_get_string(stash->display_name));
    else if (error != nullptr)
        es_push(error, "Disk stash %s data file not on disk since an earlier failure.",
                rope_get_string(stash->display_name));
    return error;
}

// Makes every data-file write so far durable, before the journal that covers them is
// overwritten; a failed sync is mended (`mend_data`).
errstack_t *settle_data(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    // Collecting comes first: it waits for nothing else to be decided and may itself set
    // data_rewrite, which changes the path taken below.
    errstack_t *error = collect_data_sync(stash);
    // With data_rewrite set a plain sync is skipped, since it could succeed without the lost
    // pages. In the normal case writes still marked unsynced are synced here, in the calling
    // thread.
    if (error == nullptr && stash->data_failed == 0 && stash->data_rewrite == 0 && stash->data_unsynced != 0) {
        error = run_data_sync(stash);
        if (error != nullptr)
            stash->data_rewrite = 1;
    }
    // A failed sync is not yet the caller's error. It is logged and dropped because the journal
    // can still make up for it; only a failed repair in mend_data is returned.
    if (error != nullptr && stash->data_failed == 0) {
        log_failure(stash, log, "data file sync failed", error);
        es_destroy(error);
        error = nullptr;
    }
    if (error == nullptr)
        error = mend_data(stash, io);
    else
        es_push(error, "Disk stash %s data file not on disk since an earlier failure.",
                rope_get_string(stash->display_name));
    // Reached only when the data file holds the last commit durably. This is what allows
    // commit_write to overwrite the journal.
    if (error == nullptr)
        stash->data_unsynced = 0;
    return error;
}

// Builds the journal in the cache around the user header and user block images that
// the caller placed there.
void serialise_journal(tl_disk_stash_t *stash) {
    const uint32_t bs = bs_of(stash);
    const uint32_t hb = stash->header_blocks;
    const uint32_t u = stash->user_header_length;
    const uint64_t i = stash->journal_overflow_count;
    const uint64_t k = array_get_length(stash->user_block_indexes);
    const uint64_t n = i + k;
    TL_ASSERT(tl_array_file_get_block_size(stash->journal) == bs, "Block sizes are not the same.");
    TL_ASSERT(!block_is_empty(&stash->journal_cache), "Unexpected empty journal cache.");
    const u128 length = journal_length(bs, hb, n);
    // The cache must have exactly the size that prepare gave it. A changed number of user blocks
    // or overflow lists would shift every image behind the index lists.
    TL_ASSERT(stash->journal_cache.length == length, "Journal cache too small.");
    uint8_t *c = cache_bytes(stash);
    const uwide h = area_of(stash);
    const uwide part = static_cast<uwide>(header_part(bs, hb, n));

    // Raised before anything is written, so both copies in the preamble get the same new number.
    // It is not taken back if writing the file fails.
    ++stash->journal_sequence;
    write_primary(c, primary_t{stash->version, bs, hb, u, stash->block_count});
    // The extended digest is still missing at this point. It is made in the first batch below,
    // once the list is in place next to the caller's user header.
    fill_extended(c, h, u, stash->free_list);

    uint8_t *pre = c + h;
    en_put_le(pre + J_SEQUENCE, stash->journal_sequence, 8);
    en_put_le(pre + J_COMMITTED, stash->committed_block_count, 8);
    en_put_le(pre + J_BLOCKS, stash->block_count, 8);
    en_put_le(pre + J_LENGTH, static_cast<uint64_t>(length), 4);
    // The bytes between the length and the first digest carry no value but are covered by that
    // digest, so they get a fixed content.
    block_mem_fill(pre + 28, 32, 0);
    TL_ASSERT(k <= UINT32_MAX, "User block count too big.");
    en_put_le(pre + J_SEQUENCE2, stash->journal_sequence, 8);
    en_put_le(pre + J_OVERFLOWS, i, 4);
    en_put_le(pre + J_USERS, k, 4);

    TL_ASSERT(h + J_INDEXES + n * 8 <= part, "Journal overhead too big.");
    uint8_t *at = pre + J_INDEXES;
    // Follows the chain alongside the ring: the head names the first record's block and each list
    // the next one's. A mismatch would produce a journal whose lists cannot be found after a
    // replay.
    uint64_t expected = tl_free_list_overflow_index(stash->free_list);
    tl_disk_stash_overflow_t *record = first_record(stash);
    for (uint64_t r = 0; r < i; ++r, at += 8) {
        TL_ASSERT(record != nullptr, "Unexpected missing overflow.");
        record_check(record);
        TL_ASSERT(record->block_index != 0, "Unexpected missing free list overflow index.");
        TL_ASSERT(record->block_index == expected, "Overflow index mismatch.");
        // prepare counted the modified records at the front of the ring. An unmodified one among
        // the first i means that the ring has changed since then.
        TL_ASSERT(record->modified != 0, "Unexpected unmodified free list overflow.");
        TL_ASSERT(record->list != nullptr, "Unexpected NULL free list.");
        en_put_le(at, record->block_index, 8);
        // The list's image: serialised list and its digest in the last 16 bytes.
        uint8_t *image = c + part + r * bs;
        block_t region;
        block_init(&region, image, bs - DIGEST);
        tl_free_list_serialise(record->list, &region);
        sf_md5_digest_buffer(image, bs - DIGEST, image + bs - DIGEST);
        expected = tl_free_list_overflow_index(record->list);
        record = next_record(stash, record);
    }
    // The j-th user index stands at position i + j, matching the order of the images. Entries are
    // written as they are, so the caller must have set each of the k blocks.
    for (uint64_t j = 0; j < k; ++j, at += 8)
        en_put_le(at, *static_cast<uint64_t *>(array_get(stash->user_block_indexes, j)), 8);
    // Clears the rest of the header part up to the first image. The second digest covers this gap,
    // and without the fill bytes of an earlier journal would be written out with the new one.
    block_mem_fill(at, static_cast<uwide>(c + part - at), 0);
    TL_ASSERT(part + n * bs == stash->journal_cache.length, "Journal length mismatch.");
    // Digests over disjoint bytes are hashed side by side: first the extended header's
    // and the sealed user blocks', then the two journal digests, which cover them.
    std::vector<sg_batch_record> records{extended_digest(c, h)};
    // A sealed user block carries its digest in its last 16 bytes, which overwrites whatever the
    // caller put there and leaves bs - 16 bytes for content. Without sealing the images go out
    // untouched.
    for (uint64_t j = 0; stash->seal_user_blocks != 0 && j < k; ++j) {
        uint8_t *image = c + part + (i + j) * bs;
        records.push_back({image, bs - DIGEST, image + bs - DIGEST});
    }
    // Must be finished before the next batch: the first journal digest covers the extended
    // header's, and the second covers those at the ends of the images.
    md5_isal_digest_batch(records.data(), records.size());
    // The ranges skip bytes 60 to 91 of the preamble, where the two results are stored, so neither
    // digest depends on itself or on the other.
    sg_batch_record journal[2] = {
        {c, h + J_DIGEST1, pre + J_DIGEST1},
        {pre + J_SEQUENCE2, static_cast<uwide>(length) - h - J_SEQUENCE2, pre + J_DIGEST2},
    };
    md5_isal_digest_batch(journal, 2);
}

void destroy_array_file(tl_array_file_t *file, iostat_t *io) {
    // Accepts null and drops errors, so cleanup paths can call it for handles that were never
    // made. Whoever needs to know of a failed close has to close the file beforehand.
    if (file != nullptr) {
        errstack_t *error = tl_array_file_destroy(file, io, nullptr);
        if (error != nullptr)
            es_destroy(error);
    }
}

}  // namespace

// ---- Check -------------------------------------------------------------------------------------------

void tl_disk_stash_check(const tl_disk_stash_t *stash, uint32_t depth) {
    TL_ASSERT(stash != nullptr, "Stash is NULL.");
    TL_ASSERT(stash->magic1 == TL_DISK_STASH_MAGIC1, "Header magic invalid.");
    TL_ASSERT(stash->magic2 == TL_DISK_STASH_MAGIC2, "Trailer magic invalid.");
    TL_ASSERT(stash->journal != nullptr, "NULL journal.");
    TL_ASSERT(stash->data != nullptr, "NULL store.");
    // Below full depth the check costs a few comparisons, which is why nearly every public call
    // can make it. The full check walks the ring and the lists in memory.
    if (depth != TL_CHECK_FULL)
        return;
    tl_array_file_check(stash->journal);
    tl_array_file_check(stash->data);
    tl_free_list_check(stash->free_list);
    for (link_t *l = stash->overflows.next; l != &stash->overflows; l = l->next) {
        const tl_disk_stash_overflow_t *record = record_of(l);
        record_check(record);
        if (record->list != nullptr)
            tl_free_list_check(record->list);
    }
}

// ---- Create, open, close ------------------------------------------------------------------------------

errstack_t *tl_disk_stash_create(const char *data_affinity, const char *journal_affinity, const char *name,
                                 const block_t *user_header, uint32_t block_size, uint32_t free_list_size,
                                 uint64_t initial_blocks, iostat_t *io, uint64_t *header_size, log_t *log) {
    TL_ASSERT(block_size >= TL_DISK_STASH_MIN_BLOCK_SIZE, "Block size too small.");
    block_check(user_header);
    const uint64_t u = block_length(user_header);
    TL_ASSERT(u <= UINT32_MAX, "User header too long.");
    // Rounds 8 bytes per list entry plus the user header plus 148 up to whole blocks. With
    // 4096-byte blocks, 500 entries and a 100-byte user header: 4247 / 4096 + 1 = 2 blocks. The
    // sum is formed in 64 bits so that a large list size cannot wrap.
    const uint64_t hb64 = (8 * uint64_t{free_list_size} + u + 147) / block_size + 1;
    TL_ASSERT(hb64 <= UINT32_MAX, "Header too long.");
    const uint32_t hb = static_cast<uint32_t>(hb64);
    TL_ASSERT(uint64_t{block_size} * hb >= u + MIN_HEADER_EXTRA, "Header too short.");
    TL_ASSERT(header_size != nullptr, "NULL stash size pointer.");
    TL_ASSERT(free_list_size >= TL_FREE_LIST_MIN_CAPACITY, "Free list size too small.");
    *header_size = 0;
    const uwide h = uwide{hb} * block_size;
    // The list gets the whole remainder of the header area, so rounding up to blocks can make it
    // hold more entries than were asked for.
    tl_free_list_t *list = tl_free_list_create_for_length(h - u - HEADER_OVERHEAD, hb, UINT64_MAX);
    // Initial blocks all go into the head list, as no overflow list exists yet; a larger request
    // is cut down to what that list holds.
    const uint64_t initial = std::min<uint64_t>(tl_free_list_capacity(list), initial_blocks);

    rope_t *path = data_path(name);
    tl_array_file_t *data = nullptr;
    errstack_t *error = tl_array_file_create(rope_get_string(path), block_size, false, false, io, &data);
    if (error == nullptr)
        error = tl_array_file_create_file(data, io, rope_get_string(path), block_size, hb + initial, data_affinity,
                                          log);
    if (error == nullptr)
        error = tl_array_file_open(data, io, false);
    error = recode(error, TL_DISK_STASH_ERROR_READ);
    if (error == nullptr) {
        // The initial blocks are hb to hb + initial - 1, all free. Their contents are not written,
        // only the header area is.
        tl_free_list_push_range(list, hb, initial);
        auto *area = static_cast<uint8_t *>(mem_aligned_alloc(h, ALIGNMENT));
        write_primary(area, primary_t{TL_DISK_STASH_VERSION, block_size, hb, static_cast<uint32_t>(u), hb + initial});
        if (u != 0)
            block_mem_copy(area + PRIMARY, block_address(user_header), u);
        seal_extended(area, h, static_cast<uint32_t>(u), list);
        if (tl_array_file_get_capacity(data) < hb)
            error = tl_array_file_set_capacity(data, io, hb);
        if (error == nullptr)
            error = tl_array_file_write_blocks(data, io, 0, hb, area);
        error = recode(error, TL_DISK_STASH_ERROR_WRITE);
        mem_aligned_free(area);
        if (error == nullptr)
            *header_size = h;
    }
    tl_free_list_destroy(list);
    if (data != nullptr) {
        // The file is closed explicitly so that a failure while closing is reported, which
        // destroy_array_file would drop. An earlier error takes precedence.
        if (tl_array_file_is_open(data))
            error = es_keep_first(error, recode(tl_array_file_close(data, io, log), TL_DISK_STASH_ERROR_WRITE));
        destroy_array_file(data, io);
    }
    rope_destroy(path);
    if (error != nullptr) {
        *header_size = 0;
        return error;
    }

    path = journal_path(name);
    tl_array_file_t *journal = nullptr;
    error = tl_array_file_create(rope_get_string(path), block_size, false, false, io, &journal);
    // The journal starts with zero blocks. tl_disk_stash_open counts an empty journal as not
    // existing, so it does not try to parse one before the first commit.
    if (error == nullptr)
        error = tl_array_file_create_file(journal, io, rope_get_string(path), block_size, 0, journal_affinity, log);
    destroy_array_file(journal, io);
    rope_destroy(path);
    if (error != nullptr)
        *header_size = 0;
    return recode(error, TL_DISK_STASH_ERROR_READ);
}

errstack_t *tl_disk_stash_open(const char *journal_affinity, const char *name, bool fallback, uint64_t keep_threshold,
                               uint32_t grow_step, const char *display_name, iostat_t *io, log_t *log,
                               tl_disk_stash_t **out, block_t **user_header, bool *journal_existed,
                               bool *journal_used, block_t **journal_user_header) {
    TL_ASSERT(out != nullptr, "Passed NULL stash handle.");
    TL_ASSERT(user_header != nullptr, "Passed NULL user header handle.");
    TL_ASSERT(journal_user_header != nullptr, "Passed NULL journal header handle.");
    TL_ASSERT(journal_used != nullptr, "Passed NULL used journal pointer.");
    TL_ASSERT(journal_existed != nullptr, "Passed NULL journal existed pointer.");
    TL_ASSERT(log != nullptr, "Passed NULL log object.");
    *out = nullptr;
    *user_header = nullptr;
    *journal_user_header = nullptr;
    *journal_used = false;
    *journal_existed = false;

    rope_t *dpath = data_path(name);
    rope_t *jpath = journal_path(name);
    const char *display = display_name != nullptr ? display_name : rope_get_string(dpath);
    tl_array_file_t *data = nullptr;
    tl_array_file_t *journal = nullptr;
    tl_disk_stash_t *stash = nullptr;
    header_t header = {};
    bool from_journal = false;
    bool journal_parsed = false;

    errstack_t *error =
        recode(tl_array_file_create(rope_get_string(dpath), PRIMARY, false, true, io, &data), TL_DISK_STASH_ERROR_READ);
    if (error == nullptr) {
        bool exists = false;
        error = file_exists(rope_get_string(jpath), &exists);
        uint64_t size = 0;
        // Size decides, not mere presence: an empty journal file is treated like an absent one.
        if (error == nullptr && exists)
            error = file_get_size_by_name(rope_get_string(jpath), rope_get_length(jpath), true, &size);
        error = recode(error, TL_DISK_STASH_ERROR_READ);
        *journal_existed = error == nullptr && size > 0;
    }
    if (error == nullptr) {
        error = tl_array_file_create(rope_get_string(jpath), PRIMARY, false, false, io, &journal);
        if (error == nullptr && !*journal_existed)
            error = recode(
                tl_array_file_create_file(journal, io, rope_get_string(jpath), PRIMARY, 0, journal_affinity, log),
                TL_DISK_STASH_ERROR_WRITE);
        if (error == nullptr)
            error = recode(tl_array_file_open(journal, io, false), TL_DISK_STASH_ERROR_READ);
    }
    if (error == nullptr) {
        error = read_header(data, true, display, io, log, &header);
        // Only damage leads to the journal. Read and write failures are returned, since the header
        // on disk may be in order.
        if (error != nullptr && fallback && es_get_code(error) == TL_DISK_STASH_ERROR_CORRUPT) {
            header_t second = {};
            // A journal starts with a full header area, so the same reader can take geometry, head
            // list and user header from it.
            errstack_t *again = read_header(journal, false, display, io, log, &second);
            if (again == nullptr) {
                char text[ES_TEXT_SIZE];
                uwide length = 0;
                es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
                log_line(log, LOG_LEVEL_DEBUG, "%s using journal, error was: %s", display, text);
                es_destroy(error);
                error = nullptr;
                header = second;
                from_journal = true;
            } else {
                // The second attempt may have got as far as building its list, so its parts are
                // released. The first error, about the data file, is the one returned.
                if (second.list != nullptr)
                    tl_free_list_destroy(second.list);
                block_destroy(second.user_header);
                es_destroy(again);
            }
        }
    }
    if (error == nullptr) {
        const primary_t &p = header.primary;
        // read_header set the real block size only on the file it succeeded with. The other still
        // has another setting, and both must agree before journal blocks can be copied.
        tl_array_file_set_block_size(from_journal ? data : journal, p.block_size);
        stash = static_cast<tl_disk_stash_t *>(mem_alloc(sizeof(tl_disk_stash_t)));
        stash->magic1 = TL_DISK_STASH_MAGIC1;
        block_init(&stash->journal_cache, nullptr, 0);
        stash->version = p.version;
        stash->peak_journal_cache_length = 0;
        stash->user_block_indexes = array_create(sizeof(uint64_t));
        stash->free_list = header.list;
        header.list = nullptr;
        stash->keep_threshold = keep_threshold;
        link_init(&stash->overflows);
        stash->committed_block_count = p.block_count;
        stash->block_count = p.block_count;
        stash->journal_block_count = 0;
        stash->journal = journal;
        stash->journal_sequence = 0;
        stash->data = data;
        const uint32_t capacity = tl_free_list_capacity(stash->free_list);
        // Growing puts the new indexes into an empty head list, so a step may not exceed its
        // capacity. With a capacity of 500, steps of 0 and 2000 both become 500, and 64 stays 64.
        stash->grow_step = grow_step == 0 || grow_step > capacity ? capacity : grow_step;
        stash->header_blocks = p.header_blocks;
        stash->user_header_length = p.user_length;
        stash->journal_overflow_count = 0;
        stash->seal_user_blocks = 0;
        stash->display_name = rope_create(display);
        stash->data_sync = tl_deferred_sync_create();
        stash->commit_pending = 0;
        stash->data_unsynced = 0;
        stash->data_failed = 0;
        stash->data_rewrite = 0;
        stash->magic2 = TL_DISK_STASH_MAGIC2;
        // The stash owns both files now. Clearing the local handles keeps the cleanup at the end
        // from destroying them a second time after tl_disk_stash_close.
        journal = nullptr;
        data = nullptr;
        *user_header = header.user_header;
        header.user_header = nullptr;

        // The header came from the journal, so the data file does not match it until the replay
        // has run. A failure here ends the open, as there is no usable header left.
        if (from_journal) {
            log_line(log, LOG_LEVEL_WARNING, "%s header corrupt. Attempting to apply journal.", display);
            error = tl_disk_stash_apply_journal(stash, io, log);
            if (error != nullptr) {
                log_line(log, LOG_LEVEL_DEBUG, "%s failed to be repaired with journal.", display);
            } else {
                log_line(log, LOG_LEVEL_NOTICE, "%s journal applied.", display);
                *journal_used = true;
                error = as_corrupt(tl_free_list_set_max_index(stash->free_list, stash->block_count - 1));
            }
        } else if (*journal_existed) {
            // The journal is only parsed, not applied: the data file's header is intact. The
            // caller receives both user headers and can compare them. A journal that cannot be
            // read is logged and otherwise ignored.
            errstack_t *ignored = read_journal(stash, io, journal_user_header);
            journal_parsed = ignored == nullptr;
            if (ignored != nullptr) {
                char text[ES_TEXT_SIZE];
                uwide length = 0;
                es_format(ignored, text, sizeof text, &length, ES_STYLE_ONE_LINE);
                log_line(log, LOG_LEVEL_DEBUG, "%s journal error: %s", display, text);
                es_destroy(ignored);
                block_destroy(*journal_user_header);
                *journal_user_header = nullptr;
            }
        }
    }
    if (error == nullptr) {
        error = load_overflows(stash, io);
        if (error != nullptr && journal_parsed && es_get_code(error) == TL_DISK_STASH_ERROR_CORRUPT) {
            // A commit stopped between its journal and its header area: the overflow
            // blocks are newer than the header that names them. Only the journal, which
            // is complete, makes the data file whole again.
            char text[ES_TEXT_SIZE];
            uwide length = 0;
            es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
            log_line(log, LOG_LEVEL_WARNING, "%s free list corrupt (%s). Attempting to apply journal.", display, text);
            es_destroy(error);
            // The replay reads the journal file again, swaps in its head list and loads the
            // overflow lists anew, so no further call to load_overflows is needed.
            error = tl_disk_stash_apply_journal(stash, io, log);
            if (error != nullptr) {
                log_line(log, LOG_LEVEL_DEBUG, "%s failed to be repaired with journal.", display);
            } else {
                log_line(log, LOG_LEVEL_NOTICE, "%s journal applied.", display);
                *journal_used = true;
                // The user header taken from the data file is out of date after the replay. The
                // cache still holds the journal just applied, so the new copy comes from there.
                block_destroy(*user_header);
                *user_header = stash->user_header_length == 0
                                   ? block_create_zeroed(0)
                                   : block_create_copy(cache_bytes(stash) + PRIMARY, stash->user_header_length);
            }
        }
    }
    if (error == nullptr)
        tl_disk_stash_check(stash, TL_CHECK_FULL);

    if (error != nullptr) {
        es_push(error, "Unable to open disk stash %s.", rope_get_string(dpath));
        // With a stash made, closing it releases the files and the free list. The calls after it
        // cover the case where the open failed earlier and the local variables still own them.
        if (stash != nullptr)
            tl_disk_stash_close(stash, io);
        if (header.list != nullptr)
            tl_free_list_destroy(header.list);
        block_destroy(header.user_header);
        destroy_array_file(data, io);
        destroy_array_file(journal, io);
        block_destroy(*user_header);
        block_destroy(*journal_user_header);
        *user_header = nullptr;
        *journal_user_header = nullptr;
        *journal_used = false;
    } else {
        *out = stash;
    }
    rope_destroy(dpath);
    rope_destroy(jpath);
    return error;
}

// Writes nothing to the files itself, so changes since the last commit are lost. The sync has to
// go first because it works on stash->data, which is destroyed further down.
void tl_disk_stash_close(tl_disk_stash_t *stash, iostat_t *io) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    tl_deferred_sync_destroy(stash->data_sync);  // its error is dropped: the journal covers the data file
    stash->data_sync = nullptr;
    tl_disk_stash_commit_abandon(stash);
    cache_free(stash);
    array_destroy(stash->user_block_indexes);
    tl_free_list_destroy(stash->free_list);
    drop_records(stash);
    destroy_array_file(stash->journal, io);
    destroy_array_file(stash->data, io);
    rope_destroy(stash->display_name);
    stash->magic1 = TL_DISK_STASH_DEAD1;
    stash->magic2 = TL_DISK_STASH_DEAD2;
    mem_free(stash);
}

void tl_disk_stash_destroy_files(tl_disk_stash_t *stash, iostat_t *io) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    // Ends a running sync before the handle it uses is closed. Its result does not matter for a
    // file about to be deleted.
    errstack_t *pending = tl_deferred_sync_collect(stash->data_sync);
    if (pending != nullptr)
        es_destroy(pending);
    for (tl_array_file_t *file : {stash->journal, stash->data}) {
        errstack_t *error = nullptr;
        if (tl_array_file_is_open(file))
            error = tl_array_file_close(file, io, nullptr);
        error = es_keep_first(error, tl_array_file_delete(file));
        if (error != nullptr)
            es_destroy(error);
    }
    // Frees the stash as well, so the caller's pointer is invalid after this call. The files being
    // closed already is allowed for.
    tl_disk_stash_close(stash, io);
}

// Works by name and needs no stash. Failures, including that of a missing file, are dropped, so
// the caller can use tl_disk_stash_absent to learn the outcome.
void tl_disk_stash_delete(const char *name) {
    for (rope_t *path : {journal_path(name), data_path(name)}) {
        errstack_t *error = file_delete(rope_get_string(path), rope_get_length(path), FT_FILE);
        if (error != nullptr)
            es_destroy(error);
        rope_destroy(path);
    }
}

bool tl_disk_stash_absent(const char *name) {
    bool absent = true;
    for (rope_t *path : {journal_path(name), data_path(name)}) {
        bool exists = false;
        // An error counts as present: true is returned only when both lookups succeeded and found
        // nothing. The loop runs on after a hit so that both paths are released.
        errstack_t *error = file_exists(rope_get_string(path), &exists);
        if (error != nullptr || exists)
            absent = false;
        if (error != nullptr)
            es_destroy(error);
        rope_destroy(path);
    }
    return absent;
}

errstack_t *tl_disk_stash_data_exists(const char *name, bool *exists) {
    rope_t *path = data_path(name);
    errstack_t *error = recode(file_exists(rope_get_string(path), exists), TL_DISK_STASH_ERROR_READ);
    rope_destroy(path);
    return error;
}

errstack_t *tl_disk_stash_rename_files(const char *old_name, const char *new_name) {
    rope_t *paths[2][2] = {{journal_path(old_name), journal_path(new_name)}, {data_path(old_name), data_path(new_name)}};
    errstack_t *error = nullptr;
    for (auto &pair : paths) {
        // After a failure the second rename is skipped, but the loop continues to release its
        // paths. Unlike recode, the code set at the end is the write error even for a full disk.
        if (error == nullptr)
            error = file_rename(rope_get_string(pair[0]), rope_get_length(pair[0]), rope_get_string(pair[1]),
                                rope_get_length(pair[1]), FT_FILE);
        rope_destroy(pair[0]);
        rope_destroy(pair[1]);
    }
    if (error != nullptr)
        es_set_code(error, TL_DISK_STASH_ERROR_WRITE);
    return error;
}

errstack_t *tl_disk_stash_rename(tl_disk_stash_t *stash, const char *new_name, log_t *log) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(tl_array_file_is_open(stash->data), "Disk stash store not open.");
    TL_ASSERT(tl_array_file_is_open(stash->journal), "Disk stash journal not open.");
    // The sync thread must not use the file while it changes its name; a failure of
    // that sync is reported by the next commit.
    errstack_t *pending = collect_data_sync(stash);
    if (pending != nullptr)
        es_destroy(pending);
    rope_t *old_data = tl_array_file_get_name(stash->data);
    rope_t *old_journal = tl_array_file_get_name(stash->journal);
    rope_t *new_data = data_path(new_name);
    rope_t *new_journal = journal_path(new_name);
    // The data file goes first and is renamed back if the journal cannot follow, since both names
    // are derived from one and a stash is opened by that one.
    errstack_t *error = tl_array_file_rename(stash->data, rope_get_string(new_data));
    if (error != nullptr) {
        if (log != nullptr)
            log_printf_error_stack(log, LOG_LEVEL_ERROR, error, AS_MODULE, "", __LINE__,
                                   "Renaming disk stash %s from \"%s\" to \"%s\" failed", "data file",
                                   rope_get_string(old_data), rope_get_string(new_data));
    } else {
        error = tl_array_file_rename(stash->journal, rope_get_string(new_journal));
        if (error != nullptr) {
            if (log != nullptr)
                log_printf_error_stack(log, LOG_LEVEL_ERROR, error, AS_MODULE, "", __LINE__,
                                       "Renaming disk stash %s from \"%s\" to \"%s\" failed", "journal",
                                       rope_get_string(old_journal), rope_get_string(new_journal));
            // The caller gets the journal's error whether or not this works. A failure to undo
            // shows only in the log.
            errstack_t *undo = tl_array_file_rename(stash->data, rope_get_string(old_data));
            if (undo != nullptr) {
                log_line(log, LOG_LEVEL_ERROR,
                         "Renaming disk stash %s from \"%s\" to \"%s\" failed (unwinding data file rename after "
                         "failed journal rename)",
                         "data file", rope_get_string(new_data), rope_get_string(old_data));
                es_destroy(undo);
            }
        }
    }
    rope_destroy(old_data);
    rope_destroy(old_journal);
    rope_destroy(new_data);
    rope_destroy(new_journal);
    return error;
}

uint64_t tl_disk_stash_size(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return tl_array_file_get_length(stash->data) + tl_array_file_get_length(stash->journal);
}

errstack_t *tl_disk_stash_size_on_disk(const char *name, uint64_t *size) {
    TL_ASSERT(size != nullptr, "NULL p_size supplied.");
    *size = 0;
    errstack_t *error = nullptr;
    for (rope_t *path : {data_path(name), journal_path(name)}) {
        uint64_t bytes = 0;
        if (error == nullptr) {
            error = file_get_size_by_name(rope_get_string(path), rope_get_length(path), true, &bytes);
            // A missing file counts as zero bytes, so a stash with no files has size 0 and no
            // error. Other failures end the sum and reset it to 0.
            if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND) {
                es_destroy(error);
                error = nullptr;
                bytes = 0;
            }
            *size += bytes;
        }
        rope_destroy(path);
    }
    if (error != nullptr)
        *size = 0;
    return recode(error, TL_DISK_STASH_ERROR_READ);
}

errstack_t *tl_disk_stash_reconstruct(tl_disk_stash_t *stash, iostat_t *io) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    bool rebuilt = false;
    errstack_t *error = collect_data_sync(stash);  // the sync must not run on a handle being replaced
    if (error != nullptr)
        return error;
    // The sync had to be collected without error first: a failed one sets data_rewrite, and the
    // handles are then left as they are.
    error = tl_array_file_reconstruct(stash->data, io, &rebuilt);
    if (error == nullptr)
        error = tl_array_file_reconstruct(stash->journal, io, &rebuilt);
    return recode(error, TL_DISK_STASH_ERROR_WRITE);
}

// ---- Queries -----------------------------------------------------------------------------------------

uint32_t tl_disk_stash_block_size(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return bs_of(stash);
}

uint32_t tl_disk_stash_user_header_length(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return stash->user_header_length;
}

uint32_t tl_disk_stash_header_blocks(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return stash->header_blocks;
}

uint64_t tl_disk_stash_block_count(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return stash->block_count;
}

uint64_t tl_disk_stash_journal_cache_length(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return stash->journal_cache.length;
}

uint64_t tl_disk_stash_peak_journal_cache_length(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return stash->peak_journal_cache_length;
}

// ---- Blocks ------------------------------------------------------------------------------------------

errstack_t *tl_disk_stash_read_block(tl_disk_stash_t *stash, iostat_t *io, uint64_t index, block_t *buffer) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    block_check(buffer);
    TL_ASSERT(block_length(buffer) == bs_of(stash), "Buffer incorrect size.");
    // Blocks handed out by allocate since the last commit are within range although the file may
    // not reach them yet.
    TL_ASSERT(index < stash->block_count, "Block index out of range.");
    if (index >= tl_array_file_get_capacity(stash->data)) {  // added since the last commit: never written
        block_zero(buffer);
        return nullptr;
    }
    // A data file that missed the last commit's writes is mended before it is read (no
    // commit is begun then: its begin mends first).
    if (stash->data_rewrite != 0 && stash->data_failed == 0 && stash->commit_pending == 0) {
        errstack_t *error = mend_data(stash, io);
        if (error != nullptr)
            return error;
    }
    return read_exact(stash->data, io, index, 1, block_address(buffer));
}

// Works in memory only; the change reaches the files with the next commit. Between commits it can
// draw on the lists already loaded and no others, so keep_threshold has to cover the allocations
// made from one commit to the next.
void tl_disk_stash_allocate(tl_disk_stash_t *stash, uint64_t *index) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(index != nullptr, "NULL index pointer.");
    tl_free_list_t *head = stash->free_list;
    if (tl_free_list_is_empty(head)) {
        if (tl_free_list_is_exhausted(head)) {
            TL_ASSERT(tl_free_list_active_count(head) == 0, "Free list not empty.");
            TL_ASSERT(tl_free_list_overflow_index(head) == 0, "Empty free list has overflow.");
            TL_ASSERT(stash->block_count == tl_free_list_max_index(head) + 1, "Block count shrunk.");
            // No list holds a free index any more, so the stash grows. With 100 blocks and a step
            // of 50, indexes 100 to 149 become free, block_count is 150 and the highest index 149.
            // The data file itself grows at the commit.
            const uint64_t old = stash->block_count;
            stash->block_count += stash->grow_step;
            tl_free_list_extend_max_index(head, stash->grow_step);
            tl_free_list_push_range(head, old, stash->grow_step);
            TL_ASSERT(tl_free_list_max_index(head) + 1 == stash->block_count, "Free list has wrong max index.");
        } else {
            tl_disk_stash_overflow_t *first = first_record(stash);
            TL_ASSERT(first != nullptr, "Underflowing free list not empty, but has no children.");
            TL_ASSERT(first->list != nullptr, "Overflow not read.");
            // Refills the head from the first overflow list. If entries remain there its block has
            // to be written again; if the list is used up its record goes, and the next record
            // becomes the first.
            bool keep = true;
            tl_free_list_balance(head, first->list, &keep);
            if (keep)
                first->modified = 1;
            else
                record_destroy(first);
        }
    }
    tl_free_list_pop(head, index);
    TL_ASSERT(*index >= stash->header_blocks, "Disk stash corrupt, header block reported free.");
}

void tl_disk_stash_free(tl_disk_stash_t *stash, uint64_t index) {
    // No test is made for an index that is already free or beyond the stash, so the caller must
    // pass one that allocate gave out and free it once.
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(index >= stash->header_blocks, "Disk stash, attempt to make header block free.");
    tl_free_list_t *head = stash->free_list;
    if (tl_free_list_is_full_with_overflow(head)) {
        tl_disk_stash_overflow_t *first = first_record(stash);
        if (first != nullptr && first->list == nullptr) {
            drop_records(stash);
        } else if (record_count(stash) >= 2) {
            // An unmodified list is still on disk and is read again when needed.
            tl_disk_stash_overflow_t *last = last_record(stash);
            // Counts what stays in memory without the last list. With a threshold of 1000, a head
            // of 500 and one more list of 400, held is 900 and the last list is kept; with a
            // further 400 it is 1300 and the last can go. A modified list is never dropped,
            // because its changes exist nowhere else.
            uint64_t held = tl_free_list_active_count(head);
            for (tl_disk_stash_overflow_t *r = first; r != last; r = next_record(stash, r))
                held += r->list != nullptr ? tl_free_list_active_count(r->list) : 0;
            if (last->modified == 0 && held >= stash->keep_threshold)
                record_destroy(last);
        }
        tl_free_list_t *list = nullptr;
        // Moves entries from the full head into a new list sized for one block less its digest.
        // The head then names the block where that list will be stored, and the record takes its
        // index from there.
        tl_free_list_overflow(head, bs_of(stash) - DIGEST, &list);
        tl_disk_stash_overflow_t *record = record_create(tl_free_list_overflow_index(head), list, true);
        // Inserted at the front, since the head now points to this list and it points to the
        // former first. New and changed records thus stay together at the front, which prepare
        // relies on.
        link_insert_after(&stash->overflows, &record->link);
    } else if (tl_free_list_is_full(head)) {
        tl_disk_stash_overflow_t *first = first_record(stash);
        TL_ASSERT(first != nullptr, "Overflow free list missing.");
        TL_ASSERT(first->list != nullptr, "Overflow not read.");
        // The head is full but the first overflow list has room, so entries move there. The list
        // only gains by this and so cannot vanish, as the assertion below states.
        first->modified = 1;
        bool keep = true;
        tl_free_list_balance(head, first->list, &keep);
        TL_ASSERT(keep, "Overflowing free list deleted overflow.");
    }
    // One of the branches above has made room if the head was full, so the push fits.
    tl_free_list_push(head, index);
}

errstack_t *tl_disk_stash_set_keep(tl_disk_stash_t *stash, iostat_t *io, uint64_t keep_threshold) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    // Raising the threshold loads more lists from the data file and can fail. Lowering it drops
    // none here; free gives lists up one at a time.
    stash->keep_threshold = keep_threshold;
    return load_overflows(stash, io);
}

// ---- Journal and commit -------------------------------------------------------------------------------

void tl_disk_stash_prepare_sealed(tl_disk_stash_t *stash, uint64_t k) {
    // The flag is set afterwards because prepare clears it. The caller then has to leave the last
    // 16 bytes of each user block to the digest.
    tl_disk_stash_prepare(stash, k);
    stash->seal_user_blocks = 1;
}

// Fixes the layout of the next journal, so the order is allocate and free, then prepare, then user
// header and blocks, then commit. A list changed after this call is not part of the count and
// would be missing from the journal.
void tl_disk_stash_prepare(tl_disk_stash_t *stash, uint64_t k) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    stash->seal_user_blocks = 0;
    uint32_t i = 0;
    // Modified records form an unbroken run at the front: free inserts there, balancing marks the
    // first, and lists read from disk are appended unmodified. Counting can therefore stop at the
    // first unmodified one.
    for (tl_disk_stash_overflow_t *r = first_record(stash); r != nullptr && r->modified != 0;
         r = next_record(stash, r))
        ++i;
    const u128 length = journal_length(bs_of(stash), stash->header_blocks, uint64_t{i} + k);
    TL_ASSERT(length <= UWIDE_MAX / 2, "Journal too big.");
    // Contents are kept, so a user header from the previous commit is still in place at its fixed
    // offset. A newly made cache is zero there. Block images are not laid out afresh: their slots
    // may hold older bytes until filled.
    cache_resize(stash, static_cast<uwide>(length), false);
    // Entries have to be supplied with tl_disk_stash_set_user_block for each j below k; the commit
    // writes them out without checking which were set.
    array_set_length(stash->user_block_indexes, k);
    stash->journal_overflow_count = i;
}

void tl_disk_stash_user_header(tl_disk_stash_t *stash, block_t *out) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(!block_is_empty(&stash->journal_cache), "Attempt to retrieve user header journal cache not initialized.");
    TL_ASSERT(stash->journal_cache.length >= PRIMARY + stash->user_header_length, "Journal cache too small.");
    if (stash->user_header_length == 0)
        block_init(out, nullptr, 0);
    else
        block_init(out, cache_bytes(stash) + PRIMARY, stash->user_header_length);
}

// Records the target and returns the place in the cache for the image. The caller fills it before
// the commit, and the same lifetime applies as for the user header.
void tl_disk_stash_set_user_block(tl_disk_stash_t *stash, uint64_t j, uint64_t index, block_t *out) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    const uint64_t k = array_get_length(stash->user_block_indexes);
    TL_ASSERT(j < k, "Block index too high.");
    TL_ASSERT(index >= stash->header_blocks && index < stash->block_count, "User block index out of range.");
    array_set(stash->user_block_indexes, j, &index);
    const uint32_t bs = bs_of(stash);
    const uint64_t i = stash->journal_overflow_count;
    // User images follow the i overflow images. With bs = 4096, hb = 1, i = 2 and k = 1, block j =
    // 0 starts at 8192 + 2 * 4096 = 16384 and ends with the cache at 20480.
    const u128 at = header_part(bs, stash->header_blocks, i + k) + static_cast<u128>(i + j) * bs;
    TL_ASSERT(at + bs <= stash->journal_cache.length, "Specified block index not in journal cache.");
    block_init(out, cache_bytes(stash) + static_cast<uwide>(at), bs);
}

uint64_t tl_disk_stash_user_block_count(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return array_get_length(stash->user_block_indexes);
}

uint64_t tl_disk_stash_user_block_index(const tl_disk_stash_t *stash, uint64_t j) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(j < array_get_length(stash->user_block_indexes), "Block index too high.");
    return *static_cast<uint64_t *>(array_get(stash->user_block_indexes, j));
}

namespace {

// The first half of a commit: the journal written to its file, not flushed yet.
errstack_t *commit_write(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    TL_ASSERT(stash->commit_pending == 0, "Commit already begun.");
    const uint32_t bs = bs_of(stash);
    const uwide length = stash->journal_cache.length;
    // The journal about to be overwritten is what covers the last commit's data-file
    // writes until they are on disk.
    errstack_t *error = settle_data(stash, io, log);
    // The journal file only grows. A shorter journal is written over the start of a longer one,
    // and its length field tells readers where it ends.
    if (error == nullptr && tl_array_file_get_capacity_bytes(stash->journal) < length) {
        TL_ASSERT(length % bs == 0, "Journal buffer not whole number of file blocks.");
        error = recode(tl_array_file_set_capacity(stash->journal, io, length / bs), TL_DISK_STASH_ERROR_WRITE);
    }
    // serialise_journal needs the lists themselves, and a placeholder has none.
    tl_disk_stash_overflow_t *first = first_record(stash);
    if (first != nullptr && first->list == nullptr)
        drop_records(stash);
    if (error == nullptr) {
        serialise_journal(stash);
        // From the first byte written the previous journal is no longer whole. If this stops
        // partway, the digests reject the file and the settled data file stands for the last
        // commit.
        error = recode(tl_array_file_write_blocks(stash->journal, io, 0, length / bs, cache_bytes(stash)),
                       TL_DISK_STASH_ERROR_WRITE);
    }
    if (error != nullptr) {
        es_push(error, "Unable to write disk stash.");
        return error;
    }
    // Set only when the whole journal has been written, so after an error a new commit can begin
    // without abandoning this one.
    stash->commit_pending = 1;
    return nullptr;
}

errstack_t *flush_journal(tl_disk_stash_t *stash) {
    // This flush decides the commit. Before it a crash can leave the previous state; after it a
    // replay can bring about the new one.
    errstack_t *error = recode(tl_array_file_flush(stash->journal), TL_DISK_STASH_ERROR_WRITE);
    if (error != nullptr)
        es_push(error, "Unable to write disk stash.");
    return error;
}

// The second half, once the journal is durable: the blocks and the header area go to
// the data file. The commit stands on its journal: a data file that could not take
// them is written again from the journal before anything else reads or commits
// (`mend_data`). Only a synced commit, whose caller is about to trust the data file
// without its journal, reports the failure; the data file is then untrusted until a
// replay.
errstack_t *commit_apply(tl_disk_stash_t *stash, iostat_t *io, log_t *log, bool synced) {
    TL_ASSERT(stash->commit_pending != 0, "No commit begun.");
    // Cleared whatever happens below, since the commit is already decided by its journal.
    stash->commit_pending = 0;
    // The journal is durable: from here a replay completes the change.
    stash->journal_block_count = stash->block_count;
    errstack_t *error = nullptr;
    // Blocks below committed_block_count may be read by load_overflows, so the value rises only
    // once the file has room for them.
    if (stash->committed_block_count < stash->block_count) {
        error = reserve_data(stash, io, stash->block_count);
        if (error == nullptr)
            stash->committed_block_count = stash->block_count;
    }
    if (error == nullptr)
        error = apply_journal_bytes(stash, io, cache_bytes(stash), synced);
    if (error == nullptr) {
        // After a synced apply nothing is marked unsynced and this call does nothing.
        start_data_sync(stash);  // overlaps the owner's next steps; the next commit collects it
    } else if (synced) {
        // Unlike data_rewrite this blocks further commits: settle_data fails until
        // tl_disk_stash_apply_journal clears the flag.
        stash->data_failed = 1;
    } else {
        log_failure(stash, log, "data file write failed", error);
        es_destroy(error);
        error = nullptr;
        // The caller sees success. The missing writes are made up from the journal by the next
        // block read, commit or sync.
        stash->data_rewrite = 1;
    }
    if (error == nullptr) {
        // The durable journal holds these lists now, so they need not go into the next one and
        // free may drop them from memory. After a failed synced commit they stay modified.
        for (link_t *l = stash->overflows.next; l != &stash->overflows; l = l->next)
            record_of(l)->modified = 0;
        // Refills memory up to the threshold, as allocations since the last commit may have used
        // up loaded lists. An error from here is returned although the commit itself stands.
        error = load_overflows(stash, io);
    }
    if (error != nullptr)
        es_push(error, "Unable to write disk stash.");
    return error;
}

errstack_t *commit(tl_disk_stash_t *stash, iostat_t *io, log_t *log, bool synced) {
    errstack_t *error = commit_write(stash, io, log);
    if (error == nullptr) {
        error = flush_journal(stash);
        // Without this the pending mark would stay and the next commit would trip the assertion in
        // commit_write.
        if (error != nullptr)
            tl_disk_stash_commit_abandon(stash);
    }
    if (error == nullptr)
        error = commit_apply(stash, io, log, synced);
    return error;
}

}  // namespace

errstack_t *tl_disk_stash_commit(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    return commit(stash, io, log, false);
}

errstack_t *tl_disk_stash_commit_synced(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    return commit(stash, io, log, true);
}

// Begins a commit in steps, for callers with work to do in between. The order is begin, flush
// journal, end. The cache must stay unchanged until the end, which copies the images to the data
// file from it.
errstack_t *tl_disk_stash_commit_begin(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    return commit_write(stash, io, log);
}

errstack_t *tl_disk_stash_commit_flush_journal(tl_disk_stash_t *stash) {
    // Success is required before tl_disk_stash_commit_end. After a failure the mark remains, so
    // the caller must abandon the commit before it can begin another.
    TL_ASSERT(stash != nullptr && stash->commit_pending != 0, "No commit begun.");
    return flush_journal(stash);
}

errstack_t *tl_disk_stash_commit_end(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    // Relies on the journal having been flushed and cannot test that itself. Ending earlier could
    // change the data file while no journal on disk covers it.
    return commit_apply(stash, io, log, false);
}

// Clears the mark and nothing else: the journal already written stays in its file, and the changes
// to the free lists stay in memory.
void tl_disk_stash_commit_abandon(tl_disk_stash_t *stash) { stash->commit_pending = 0; }

bool tl_disk_stash_commit_pending(const tl_disk_stash_t *stash) { return stash->commit_pending != 0; }

errstack_t *tl_disk_stash_sync(tl_disk_stash_t *stash, iostat_t *io) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    // Repairs an earlier failure if it can, with no log to report it to. The journal is synced
    // only after the data file is known to be durable.
    errstack_t *error = settle_data(stash, io, nullptr);
    if (error == nullptr)
        error = recode(tl_array_file_sync(stash->journal), TL_DISK_STASH_ERROR_WRITE);
    return error;
}

uint64_t tl_disk_stash_data_sync_ticket(const tl_disk_stash_t *stash) {
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    return tl_deferred_sync_ticket(stash->data_sync);
}

errstack_t *tl_disk_stash_apply_journal(tl_disk_stash_t *stash, iostat_t *io, log_t *log) {
    (void)log;
    tl_disk_stash_check(stash, TL_CHECK_MEDIUM);
    // A replay rewrites whatever an earlier failure may have left unwritten.
    errstack_t *error = tl_deferred_sync_collect(stash->data_sync);
    if (error != nullptr)
        es_destroy(error);
    // Takes the journal from its file, not from the cache, so anything the caller has prepared is
    // overwritten. Nothing in the data file has changed if this fails.
    error = read_journal(stash, io, nullptr);
    if (error != nullptr)
        return error;
    tl_free_list_t *head = nullptr;
    // The list is checked against the journal's own block count, because the stash may still be
    // smaller than the journal makes it.
    error = parse_extended(cache_bytes(stash), area_of(stash), stash->user_header_length, stash->header_blocks,
                           stash->journal_block_count - 1, &head);
    if (error != nullptr)
        return error;
    // The old list is given up only after the new one has been built, so a damaged list in the
    // journal leaves the stash with the list it had.
    tl_free_list_destroy(stash->free_list);
    stash->free_list = head;
    // Grows the stash to the journal's size and never shrinks it. With 100 blocks and a journal
    // for 150, room is made for 150 and block_count follows; with a journal for 80 it stays at
    // 100.
    if (stash->block_count < stash->journal_block_count) {
        error = reserve_data(stash, io, stash->journal_block_count);
        if (error != nullptr) {
            es_push(error, "Unable to increase stash size to accommodate journal.");
            return error;
        }
        stash->block_count = stash->journal_block_count;
    }
    // The data file now holds the journal's blocks: overflow lists up there are readable.
    stash->committed_block_count = std::max(stash->committed_block_count, stash->block_count);
    // The list was built for the journal's range. It has to match block_count, which may be
    // larger, as load_overflows asserts.
    error = tl_free_list_set_max_index(head, stash->block_count - 1);
    if (error != nullptr)
        return error;
    // Not flushed step by step: the journal being replayed stays in its file and can be replayed
    // again if this is interrupted.
    error = apply_journal_bytes(stash, io, cache_bytes(stash), false);
    if (error != nullptr) {
        // The data file may now hold part of the journal, so commits are refused until a replay
        // succeeds.
        stash->data_failed = 1;
        return error;
    }
    // A completed replay has rewritten the images that either flag was raised for, so both end
    // here.
    stash->data_failed = 0;
    stash->data_rewrite = 0;
    start_data_sync(stash);
    // parse_journal left placeholders in the ring. The lists can be read only now, after their
    // images have gone to the data file.
    drop_records(stash);
    return load_overflows(stash, io);
}
