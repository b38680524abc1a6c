// Disk heap: free lists. The current free list in memory and its span on the file,
// the chain of older lists behind it, taking and freeing runs of blocks through them,
// and the file's growth by a step when no free block is left.
#include "storage/tl_disk_heap_internal.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap_stats.h"
#include "storage/tl_file_parallel.h"

// Tracks which blocks of the heap file are unused, as sorted runs of an address and a block count.
// The list in heap->loaded serves the requests: allocation cuts blocks off one of its runs, and
// freeing inserts a run, merging it with neighbours where it can. When the loaded list is empty,
// allocation turns to the next list in the chain or, at the end of the chain, grows the file. When
// it is full, freeing cuts a span from it for a new list, which goes to the head of the chain.
// Changes are made in memory first and reach the file through list_write, so callers that do not
// ask for a write have to request one later.
static constexpr const char *AS_MODULE = "tl_disk_heap";

// The heap's shared helpers (storage/tl_disk_heap_internal.h).
using namespace tl_dheap;

// ---- Free lists ---------------------------------------------------------------------------------

namespace tl_dheap {

// The caller owns the result and releases it with list_destroy. The list starts without entries,
// and its capacity follows from the size of its own span, so a list of 0 blocks has capacity 0 and
// refuses every new entry.
tl_disk_heap_free_list_t *list_create(uint32_t block_size, uint64_t address, uint32_t blocks, uint64_t next) {
    auto *list = static_cast<tl_disk_heap_free_list_t *>(mem_alloc(sizeof(tl_disk_heap_free_list_t)));
    list->address = address;
    list->blocks = blocks;
    list->capacity = tl_disk_heap_free_list_capacity(block_size, blocks);
    list->next = next;
    list->entries = array_create(sizeof(tl_disk_heap_free_run_t));
    // Zeros here mean that nothing is known about the span's content on the file, so the first
    // list_write lays out and writes the whole span.
    list->written_address = 0;
    list->written_blocks = 0;
    list->written_bytes = 0;
    return list;
}

void list_destroy(tl_disk_heap_free_list_t *list) {
    // A null list is accepted, so callers can drop heap->loaded without first checking that one is
    // there.
    if (list == nullptr)
        return;
    array_destroy(list->entries);
    mem_free(list);
}

}  // namespace tl_dheap

namespace {

uwide entry_count(const tl_disk_heap_free_list_t *list) { return array_get_length(list->entries); }

// Payload bytes a list of n entries fills: count, span blocks, next, entries, digest.
uint64_t list_used_bytes(uint64_t n) { return 32 + 12 * n; }

// The pointer leads into the array itself, so changes made through it change the list. Inserting
// or removing entries shifts them, so fetch the pointer again afterwards, or copy the run first as
// pull_in_next does.
tl_disk_heap_free_run_t *entry(const tl_disk_heap_free_list_t *list, uwide i) {
    return static_cast<tl_disk_heap_free_run_t *>(array_get(list->entries, i));
}

// Refused is not an error: it means the run needs an entry of its own and the list has no room for
// one. The callers differ in their answer: list_load treats it as damage, tl_disk_heap_free_blocks
// starts a new list, and pull_in_next moves a run instead.
enum class Insert { accepted, refused };

errstack_t *overlap_error() {
    return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Overlapping spans in disk heap free list.");
}

// Inserts [s, s + n x B) by the list's rules (sorted, merged, at most C(m) - 1 entries).
errstack_t *list_insert(const tl_disk_heap_t *heap, tl_disk_heap_free_list_t *list, uint64_t s, uint32_t n,
                        Insert *result) {
    const uint64_t b = heap->block_size;
    const uint64_t e = s + n * b;
    // Room matters only for a new entry. A run that merges into an existing entry is accepted even
    // by a full list.
    const bool room = entry_count(list) + 1 < list->capacity;
    const tl_disk_heap_free_run_t run{s, n};
    *result = Insert::refused;
    uwide count_now = entry_count(list);
    // Appending needs a real gap after the last entry. A run that starts exactly at the last
    // entry's end goes through the loop, where it is merged instead.
    if (count_now == 0 || entry(list, count_now - 1)->address + entry(list, count_now - 1)->blocks * b < s) {
        if (room) {
            array_append(list->entries, &run);
            *result = Insert::accepted;
        }
        return nullptr;
    }
    for (uwide i = 0; i < count_now; ++i) {
        tl_disk_heap_free_run_t *current = entry(list, i);
        uint64_t a = current->address, end = a + current->blocks * b;
        // Block counts are stored in 32 bits, so two touching runs whose sum would pass U32_MAX
        // stay separate entries. Adjacent entries in a list are therefore legal.
        bool fits = uint64_t{current->blocks} + n <= U32_MAX;
        // The new run ends where this entry begins, so the entry grows downwards. The entry before
        // it needs no check: had it touched or overlapped the new run, an earlier pass would have
        // returned.
        if (e == a) {
            if (!fits) {
                if (room) {
                    array_insert(list->entries, i, &run);
                    *result = Insert::accepted;
                }
                return nullptr;
            }
            current->address = s;
            current->blocks += n;
            *result = Insert::accepted;
            return nullptr;
        }
        // The new run begins where this entry ends, so it may also close the gap to the following
        // entry. With 4096-byte blocks and the entries 4096 x 1 and 12288 x 1, inserting 8192 x 1
        // first makes 4096 x 2, then absorbs the second entry to give 4096 x 3, and the list is
        // one entry shorter.
        if (s == end) {
            tl_disk_heap_free_run_t *following = i + 1 < count_now ? entry(list, i + 1) : nullptr;
            // This has to be tested before the entry grows, because the function returns from this
            // branch and the following entry would not be compared with the new run.
            if (following != nullptr && following->address < e)
                return overlap_error();
            if (!fits) {
                if (room) {
                    array_insert(list->entries, i + 1, &run);
                    *result = Insert::accepted;
                }
                return nullptr;
            }
            current->blocks += n;
            if (following != nullptr && following->address == e &&
                uint64_t{current->blocks} + following->blocks <= U32_MAX) {
                current->blocks += following->blocks;
                array_remove(list->entries, i + 1);
            }
            *result = Insert::accepted;
            return nullptr;
        }
        // Freeing blocks that are already free ends here: for an exact duplicate s equals a and e
        // equals end, so neither merge test matches and both halves of this one do.
        if (s < end && e > a)
            return overlap_error();
        // The entries are sorted, so the first one lying wholly beyond the new run marks its
        // place, and inserting at i keeps the order.
        if (e < a) {
            if (room) {
                array_insert(list->entries, i, &run);
                *result = Insert::accepted;
            }
            return nullptr;
        }
    }
    // The append test has ruled out that the run lies beyond the last entry, so at the latest that
    // entry meets one of the cases above.
    TL_FAIL("Unexpected fall through on loop");
    return nullptr;
}

// The entry to allocate w blocks from.
uwide list_pick(const tl_disk_heap_free_list_t *list, uint64_t w, bool prefer_largest) {
    // An exact fit wins in either mode, since it uses up an entry and leaves no remainder.
    // Otherwise the result is the entry with the lowest address or, with prefer_largest, the
    // longest one. For runs of 5, 2 and 9 blocks, a request for 2 picks index 1, and a request for
    // 3 picks index 0 or, with prefer_largest, index 2.
    uwide n = entry_count(list);
    TL_ASSERT(n != 0, "Free list length %s.", "zero");
    TL_ASSERT(n <= list->capacity, "Free list length %s.", "too big");
    for (uwide i = 0; i < n; ++i)
        if (entry(list, i)->blocks == w)
            return i;
    if (!prefer_largest)
        return 0;
    uwide best = 0;
    for (uwide i = 1; i < n; ++i)
        if (entry(list, i)->blocks > entry(list, best)->blocks)
            best = i;
    return best;
}

errstack_t *bad_free_list(const char *reference) {
    return referenced_error(TL_DISK_HEAP_ERROR_STRUCTURE, reference, "Bad free_list deserialisation");
}

}  // namespace

namespace tl_dheap {

// Loads the free list at `address`; the caller owns the result.
errstack_t *list_load(tl_disk_heap_t *heap, log_t *log, uint64_t address, tl_disk_heap_free_list_t **out) {
    *out = nullptr;
    Span span;
    errstack_t *error = span_read(heap, log, address, false, Kind::free_list, &span, nullptr);
    if (error != nullptr)
        return error;
    tally(heap, TL_DHS_FREE_LIST_READS, 1);
    const uint32_t b = heap->block_size;
    // A list's payload fills its whole span, with zeros after the digest, so the size follows from
    // the block count alone and any other size is rejected.
    const uint64_t expected = uint64_t{b - BLOCK_OVERHEAD} * span.blocks - SPAN_HEADER;
    // list_write stamps this sequence on its spans. It tells a list from other data before the
    // payload is interpreted.
    if (span.sequence != FREE_SEQUENCE) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Attempted to read non-free_list block_span as free_list.");
    }
    if (span.data_bytes != expected) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid data size while reading free_list.");
    }
    const uint8_t *p = span.payload;
    uint64_t n = get32(p);
    uint64_t next = get64(p + 8);
    uint32_t capacity = tl_disk_heap_free_list_capacity(b, span.blocks);
    // A count that does not fit the span cannot be digested: it is damage, not a crash.
    if (n >= capacity || 32 + 12 * n > expected) {
        span.release();
        return bad_free_list("#E6C020E9");
    }
    // The digest follows directly after the last entry, so its position depends on the count. With
    // 2 entries the digested part is bytes 0 to 39, the digest is bytes 40 to 55, and 56 bytes are
    // in use.
    if (!sf_md5_matches(p, 16 + 12 * n, p + 16 + 12 * n)) {
        span.release();
        return bad_free_list("#56476524");
    }
    tl_disk_heap_free_list_t *list = list_create(b, address, span.blocks, next);
    // Every block's markers are checked by the span read; with zeros after the digest
    // the file holds exactly what a write of this list would put there.
    const uint64_t used = list_used_bytes(n);
    if (std::all_of(p + used, p + expected, [](uint8_t c) { return c == 0; })) {
        list->written_address = address;
        list->written_blocks = span.blocks;
        // This is the size found on the file, not the size of the list in memory. Inserting the
        // entries below may merge touching ones and leave fewer than n, and the next write must
        // still clear the bytes that the longer form occupied.
        list->written_bytes = used;
    }
    for (uint64_t i = 0; i < n && error == nullptr; ++i) {
        uint64_t start = get64(p + 16 + 12 * i);
        uint32_t blocks = get32(p + 24 + 12 * i);
        // The entries go through list_insert rather than straight into the array, so unsorted
        // input comes out sorted and overlapping runs are reported as an error.
        if (!valid_block_address(heap, start)) {
            error = bad_free_list("#1D2BF407");
        } else if (blocks == 0 || blocks > heap->file_size ||
                   uint64_t{blocks} > (heap->file_size - start) / b) {
            error = bad_free_list("#2A7B9C73");
        } else {
            Insert result;
            error = list_insert(heap, list, start, blocks, &result);
            if (error == nullptr && result == Insert::refused)
                error = bad_free_list("#E6C020E9");  // entries that do not fit are damage
        }
    }
    span.release();
    if (error == nullptr) {
        // A list that names itself as its successor is caught here. Longer cycles are not visible
        // from a single list, which is why the walk in tl_disk_heap_dump_free_lists is bounded by
        // the list counter.
        if (!valid_block_address(heap, address))
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid free_list address.");
        else if (address == next)
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Freelist circular reference");
        else if (next != 0 && !valid_block_address(heap, next))
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid free_list next block.");
    }
    if (error != nullptr) {
        list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}

// Writes the list's span. Its payload past the bytes in use is zero, so when the file
// is known to hold this span already, only the blocks up to the larger of the bytes in
// use then and now can change, and only they are laid out and written.
errstack_t *list_write(tl_disk_heap_t *heap, log_t *log, tl_disk_heap_free_list_t *list) {
    const uint32_t b = heap->block_size;
    const uint64_t length = uint64_t{b - BLOCK_OVERHEAD} * list->blocks - SPAN_HEADER;
    const uwide n = entry_count(list);
    const uint64_t used = list_used_bytes(n);
    TL_ASSERT(used <= length, "Bad serialisation.");
    uint32_t blocks = list->blocks;
    uint64_t present = length;  // payload bytes laid out
    if (list->written_bytes != 0 && list->written_address == list->address && list->written_blocks == list->blocks) {
        // The larger of the two sizes counts because a list that has shrunk leaves old entries and
        // an old digest behind. If 10 entries were written (152 bytes) and 2 remain (56 bytes),
        // the first 152 bytes have to be laid out again so that the rest becomes zero.
        const uint64_t changed = std::max(used, list->written_bytes);
        blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks_needed(b, changed, false), list->blocks));
        present = std::min(length, span_capacity(b, blocks, false));
    }
    auto *payload = static_cast<uint8_t *>(mem_try_alloc(present));
    if (payload == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory writing a disk heap free list.");
    memset(payload, 0, present);
    put32(payload, static_cast<uint32_t>(n));
    put32(payload + 4, list->blocks);
    put64(payload + 8, list->next);
    for (uwide i = 0; i < n; ++i) {
        put64(payload + 16 + 12 * i, entry(list, i)->address);
        put32(payload + 24 + 12 * i, entry(list, i)->blocks);
    }
    // The digest covers the count, the span size, the next address and the entries, so it has to
    // be computed after all of them are in place.
    sf_md5_digest_buffer(payload, 16 + 12 * n, payload + 16 + 12 * n);
    Span span;
    span.address = list->address;
    span.blocks = list->blocks;
    span.sequence = FREE_SEQUENCE;
    uint64_t filled = span_fill(heap, &span, payload, length);  // the span reads `present` bytes of it
    errstack_t *error = nullptr;
    if (filled != length)
        error = es_create(TL_DISK_HEAP_ERROR_WRITE, "Not all free_list data stored into block_span.");
    else
        error = span_write(heap, log, span, Kind::free_list, blocks);
    mem_free(payload);
    if (error == nullptr) {
        // Records what the file now holds, which is what allows the next write of this list to
        // stop at the changed blocks.
        list->written_address = list->address;
        list->written_blocks = list->blocks;
        list->written_bytes = used;
        tally(heap, TL_DHS_FREE_LIST_WRITES, 1);
    }
    return error;
}

}  // namespace tl_dheap

namespace {

// Grows the file by extension_step blocks. With add_to_free_list the new blocks become one run of
// the loaded list, which must have room for it. The changed list is not written here, that is left
// to the caller. Without the flag the caller has to place the new space itself, as
// tl_disk_heap_first_free_list does.
errstack_t *extend(tl_disk_heap_t *heap, log_t *log, bool add_to_free_list) {
    tl_disk_heap_free_list_t *list = heap->loaded;
    if (add_to_free_list && list != nullptr && list->capacity != 0)
        TL_ASSERT(entry_count(list) < list->capacity, "Attempt to extend disk heap with full free list.");
    const uint64_t start = heap->file_size;
    const uint64_t length = uint64_t{heap->extension_step} * heap->block_size;
    // Catches a step of zero as well as a file end that would wrap around 64 bits.
    if (length == 0 || start + length < start)
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap %s is too small.", path_of(heap));
    // The new blocks read as zeros without being written: a heap of small data lists
    // takes disk space for the blocks it has used, not for the whole step.
    errstack_t *error =
        sq_wrap_iostat_parallel_file_extend_unwritten(heap->io, log, heap->file, start + length, start);
    uint64_t new_length = 0;
    if (error == nullptr)
        error = tl_file_parallel_get_length(heap->file, &new_length);
    if (error != nullptr) {
        note_failure(heap);
        error = recode(error, TL_DISK_HEAP_ERROR_WRITE);
        es_push(error, "Internal reference #60DF7E4A.");
        return error;
    }
    TL_ASSERT(new_length == start + length, "Incorrect file size after zeroing data.");
    // The size in memory moves only after the file's real length has been confirmed, and before
    // write_header, which works from the heap's fields.
    heap->file_size = start + length;
    if (add_to_free_list) {
        Insert result;
        error = list_insert(heap, list, start, heap->extension_step, &result);
        if (error != nullptr)
            return error;
        TL_ASSERT(result == Insert::accepted, "Unable to insert span in free list.");
    }
    return write_header(heap, log);
}

// Called when the loaded list is empty but has a successor. The blocks holding the empty list are
// themselves offered to the successor as free space. If it takes them, the chain gets one list
// shorter and the successor becomes the loaded list. If it is full, the empty list stays at the
// head and receives one of the successor's runs instead. Either way the loaded list has at least
// one run on success.
errstack_t *pull_in_next(tl_disk_heap_t *heap, log_t *log, uint32_t wanted) {
    tl_disk_heap_free_list_t *old = heap->loaded;
    TL_ASSERT(old->address == heap->current_free_list, "Inconsistent free list address.");
    tl_disk_heap_free_list_t *fresh = nullptr;
    errstack_t *error = list_load(heap, log, old->next, &fresh);
    if (error != nullptr)
        return error;
    heap->current_free_list = old->next;
    Insert result;
    error = list_insert(heap, fresh, old->address, old->blocks, &result);
    if (error != nullptr) {
        list_destroy(fresh);
        // On failure the old list stays loaded, so the current address must name it again, or the
        // assertion at the top would fail on the next call.
        heap->current_free_list = old->address;
        return error;
    }
    if (result == Insert::accepted) {
        heap->free_lists -= 1;
        list_destroy(old);
        heap->loaded = fresh;
        return nullptr;
    }
    uwide chosen = list_pick(fresh, wanted, true);
    // The run is copied because removing the entry invalidates the place it was read from.
    tl_disk_heap_free_run_t run = *entry(fresh, chosen);
    array_remove(fresh->entries, chosen);
    // The successor is dropped from memory right afterwards, so the removal of the run has to be
    // written now. Its address does not change, and old->next still leads to it.
    error = list_write(heap, log, fresh);
    list_destroy(fresh);
    heap->current_free_list = old->address;
    if (error != nullptr)
        return error;
    error = list_insert(heap, old, run.address, run.blocks, &result);
    if (error == nullptr)
        TL_ASSERT(result == Insert::accepted, "Unexpected failure to add span to free list.");
    return error;
}

}  // namespace

// ---- Free space (shared with the repair) ----------------------------------------------------

uint32_t tl_disk_heap_free_list_capacity(uint32_t block_size, uint32_t m) {
    if (m == 0)
        return 0;
    // Lists hold at most one entry less than this capacity. For example, 1000 bytes of room give
    // (1000 - 60) / 12 = 78, so up to 77 entries are kept, and these use 32 + 12 x 77 = 956 bytes.
    uint64_t room = uint64_t{m} * (block_size - BLOCK_OVERHEAD);
    if (room < 60)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((room - 60) / 12, U32_MAX));
}

// Hands out blocks from a single run, so *got may be less than wanted and a caller needing more
// has to ask again. Without write the change stays in memory until tl_disk_heap_write_free_list or
// another write of the list.
errstack_t *tl_disk_heap_allocate(tl_disk_heap_t *heap, log_t *log, bool write, uint32_t wanted,
                                  bool prefer_largest, uint64_t *address, uint32_t *got) {
    *address = 0;
    *got = 0;
    tl_disk_heap_free_list_t *list = heap->loaded;
    TL_ASSERT(list != nullptr, "No free list loaded.");
    errstack_t *error = nullptr;
    if (entry_count(list) == 0)
        error = list->next != 0 ? pull_in_next(heap, log, wanted) : extend(heap, log, true);
    if (error != nullptr)
        return error;
    // Pulling in the next list may have destroyed the one fetched above, so the pointer has to be
    // read again.
    list = heap->loaded;
    uwide chosen = list_pick(list, wanted, prefer_largest);
    tl_disk_heap_free_run_t *run = entry(list, chosen);
    uint32_t taken = std::min(wanted, run->blocks);
    tally(heap, TL_DHS_FREE_LIST_REQUESTS, 1);
    tally(heap, TL_DHS_BLOCKS_REQUESTED, wanted);
    tally(heap, TL_DHS_BLOCKS_GRANTED, taken);
    if (run->blocks >= wanted)
        tally(heap, TL_DHS_REQUESTS_IN_FULL, 1);
    *address = run->address;
    // Blocks are taken from the front of the run. With 4096-byte blocks, taking 4 from a run of 10
    // at 40960 returns 40960 and leaves 6 blocks at 57344.
    run->address += uint64_t{taken} * heap->block_size;
    run->blocks -= taken;
    // A used-up run has to go: list_load rejects entries of zero blocks, and an empty list is
    // recognised by its entry count.
    if (run->blocks == 0)
        array_remove(list->entries, chosen);
    *got = taken;
    heap->allocated_blocks += taken;
    if (write)
        error = list_write(heap, log, list);
    return error;
}

// Returns a run to the loaded list. If it fits, nothing is written and the caller has to write the
// list later. If the list is full, both the full list and its new successor at the head are
// written here. allocated_blocks is not lowered for the freed blocks in either case.
errstack_t *tl_disk_heap_free_blocks(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t blocks) {
    TL_ASSERT(blocks != 0, "Attempt to add a zero length entry.");
    TL_ASSERT(blocks <= U32_MAX, "Too many blocks to free.");
    TL_ASSERT(address + blocks * heap->block_size >= address, "Adding span with end too big.");
    tl_disk_heap_free_list_t *q = heap->loaded;
    TL_ASSERT(q != nullptr, "No free list loaded.");
    Insert result;
    errstack_t *error = list_insert(heap, q, address, static_cast<uint32_t>(blocks), &result);
    if (error != nullptr || result == Insert::accepted)
        return error;
    // Full: a new free-list span is taken from this list and becomes the current list.
    const uint64_t older = heap->current_free_list;
    // The span for the new list comes out of the full list's own runs, so the file need not grow
    // for it. It can be shorter than free_list_span_blocks if no run is that long, and the new
    // list's capacity shrinks accordingly.
    uint64_t span_address = 0;
    uint32_t span_blocks = 0;
    error = tl_disk_heap_allocate(heap, log, true, heap->free_list_span_blocks, true, &span_address, &span_blocks);
    if (error != nullptr)
        return error;
    TL_ASSERT(span_blocks <= heap->free_list_span_blocks, "Blocks allocated mismatch.");
    q = heap->loaded;  // the allocation may have replaced it
    tl_disk_heap_free_list_t *r = list_create(heap->block_size, span_address, span_blocks, older);
    heap->free_lists += 1;
    heap->current_free_list = span_address;
    error = write_header(heap, log);
    if (error == nullptr)
        error = list_write(heap, log, q);
    // The loaded list is exchanged before the error is looked at, so heap->loaded does not point
    // at freed memory when a write has failed.
    list_destroy(q);
    heap->loaded = r;
    if (error != nullptr)
        return error;
    error = list_insert(heap, r, address, static_cast<uint32_t>(blocks), &result);
    if (error != nullptr)
        return error;
    TL_ASSERT(result == Insert::accepted, "Unexpected failure to add span to free list.");
    return list_write(heap, log, r);
}

errstack_t *tl_disk_heap_write_free_list(tl_disk_heap_t *heap, log_t *log) {
    return list_write(heap, log, heap->loaded);
}

// Sets up the first list in space just added to the file. The list's own span takes the first
// blocks and the rest becomes its first run: with a step of 1024 blocks and a span of 4, the run
// has 1020 blocks and starts 4 blocks after the old end.
errstack_t *tl_disk_heap_first_free_list(tl_disk_heap_t *heap, log_t *log) {
    const uint64_t old = heap->file_size;
    errstack_t *error = extend(heap, log, false);
    if (error != nullptr)
        return error;
    TL_ASSERT(old < heap->file_size, "Attempt to add no space.");
    uint64_t n = (heap->file_size - old) / heap->block_size;
    TL_ASSERT(n != 0, "Attempt to add fractional blocks.");
    if (n > U32_MAX)
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "New free space too big.");
    if (heap->loaded == nullptr)
        heap->loaded = list_create(heap->block_size, 0, 0, 0);
    tl_disk_heap_free_list_t *list = heap->loaded;
    uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, heap->free_list_span_blocks));
    // The span and the capacity have to be set before the remaining blocks are freed, because a
    // list created with 0 blocks would refuse the run.
    list->address = old;
    list->next = 0;
    list->blocks = m;
    list->capacity = tl_disk_heap_free_list_capacity(heap->block_size, m);
    if (n > m) {
        error = tl_disk_heap_free_blocks(heap, log, old + uint64_t{m} * heap->block_size, n - m);
        if (error != nullptr)
            return error;
    }
    heap->free_lists += 1;
    heap->current_free_list = old;
    error = list_write(heap, log, heap->loaded);
    // The blocks that hold the list count as allocated, just as tl_disk_heap_allocate counts the
    // span of a later list.
    if (error == nullptr)
        heap->allocated_blocks += m;
    return error;
}

// Discards the loaded list with any unwritten changes and puts an empty one in its place. Nothing
// is written, and free_lists and current_free_list stay as they are, so the caller has to bring
// them into line.
void tl_disk_heap_replace_free_list(tl_disk_heap_t *heap, uint64_t address, uint32_t blocks, uint64_t next) {
    list_destroy(heap->loaded);
    heap->loaded = list_create(heap->block_size, address, blocks, next);
}

// ---- Dumps --------------------------------------------------------------------------------------

errstack_t *tl_disk_heap_dump_free_lists(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream) {
    writable_or_fail(heap, "Not writable for dump free list.");
    uint64_t found = 0;
    uint64_t address = heap->current_free_list;
    errstack_t *error = nullptr;
    // The walk may go one list beyond the counter. That is enough for the comparison below to
    // notice a surplus, and it also ends the walk if the chain runs in a circle.
    while (address != 0 && found <= heap->free_lists) {
        tl_disk_heap_free_list_t *list = nullptr;
        error = list_load(heap, log, address, &list);
        if (error != nullptr)
            return error;
        o_stream_printf(stream, "FREE_LIST at address %llu: {\n", static_cast<ull>(address));
        for (uwide i = 0; i < entry_count(list); ++i)
            o_stream_printf(stream, "[da %llu ln %u]\n", static_cast<ull>(entry(list, i)->address),
                            entry(list, i)->blocks);
        o_stream_printf(stream, "}\n\n");
        found += 1;
        // The next address has to be read before the list is destroyed.
        address = list->next;
        list_destroy(list);
    }
    if (found != heap->free_lists)
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Freelists found does not equal free_list counter");
    return error;
}
