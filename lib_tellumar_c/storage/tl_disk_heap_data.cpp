// Disk heap: data lists. Storing one or a chain of them (an array store takes every
// block in advance), reading them whole with their checksum verified, rewriting them
// where their spans lie, freeing them, and checks of the data-list header at an address.
#include "storage/tl_disk_heap_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap_stats.h"

// Keeps user data as chains of block spans in the heap file, where the first span also carries the
// list header with length, span count, digest and link. A store takes block runs, fills a span
// from each, links them through Chain and writes the first span last; reading walks the same chain
// under the limits of that header, and freeing takes it apart span by span. The heap's counters
// change in memory and reach the file through write_header. The public stores and overwrites call
// tl_disk_heap_mend before they touch a list. A list's link to another list is separate from the
// chain of its own spans.
static constexpr const char *AS_MODULE = "tl_disk_heap";

// The heap's shared helpers (storage/tl_disk_heap_internal.h).
using namespace tl_dheap;

// ---- Data lists -------------------------------------------------------------------------------

namespace {

// Runs taken in advance for an array store, used in order.
struct Stash {
    array_t *runs = nullptr;  // tl_disk_heap_free_run_t
    uwide first = 0;          // first run with blocks left

    bool has_blocks() const { return runs != nullptr && first < array_get_length(runs); }
    // Cuts at most n blocks off the front of the current run and may return fewer, in which case
    // store_one makes another span for the rest. With 512-byte blocks, take(3) on a run of 5
    // blocks at 4096 returns 3 blocks at 4096 and leaves 2 blocks at 5632.
    tl_disk_heap_free_run_t take(uint64_t n) {
        TL_ASSERT(runs != nullptr && array_get_length(runs) != 0, "Preallocation stash: Array check");
        TL_ASSERT(first < array_get_length(runs), "Preallocation stash: First block check");
        auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(runs, first));
        uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(n, run->blocks));
        tl_disk_heap_free_run_t out{run->address, got};
        run->address += uint64_t{got} * block_size;
        run->blocks -= got;
        // Moving on as soon as a run is used up keeps has_blocks truthful: the run at `first`
        // still has blocks, so take cannot hand out an empty one.
        if (run->blocks == 0)
            ++first;
        return out;
    }
    // Bytes per block, needed to advance a run's address. It must be set before the first take,
    // since its default of 0 would hand out the same address again.
    uint32_t block_size = 0;
};

// Returns blocks taken by an allocation but never made part of a list to the free space,
// and to the header's count.
errstack_t *give_back(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t blocks) {
    errstack_t *error = tl_disk_heap_free_blocks(heap, log, address, blocks);
    // The count is unsigned, so the subtraction is capped at what is left, and it stays as it was
    // when the free failed. This changes the count in memory; writing the header is left to a
    // later step.
    if (error == nullptr)
        heap->allocated_blocks -= std::min(heap->allocated_blocks, blocks);
    return error;
}

// A run of at most `wanted` blocks: from the stash when it has blocks, else allocated.
errstack_t *take_run(tl_disk_heap_t *heap, log_t *log, Stash *stash, uint64_t wanted, tl_disk_heap_free_run_t *run) {
    // Once the stash runs out, a store goes on with ordinary allocation instead of failing.
    // Callers without a stash pass NULL and come here directly.
    if (stash != nullptr && stash->has_blocks()) {
        *run = stash->take(wanted);
    } else {
        *run = {};
        errstack_t *error = tl_disk_heap_allocate(heap, log, true,
                                                  static_cast<uint32_t>(std::min<uint64_t>(wanted, U32_MAX)), false,
                                                  &run->address, &run->blocks);
        // Blocks taken before the free list's write failed are given back at once.
        if (error != nullptr && run->blocks != 0)
            error = es_keep_first(error, give_back(heap, log, run->address, run->blocks));
        if (error != nullptr)
            return error;
    }
    // The caller must cope with a run shorter than it asked for, but not with an empty one: its
    // fill loop would make no progress. A longer one would hold blocks the data does not need.
    TL_ASSERT(run->blocks != 0 && run->blocks <= wanted, "All blocks should be pre-allocated.");
    return nullptr;
}

// Ends a data list: its last span points nowhere, and its first span, written last,
// carries the list's length, block size, span count and digest.
errstack_t *finish_data_list(tl_disk_heap_t *heap, log_t *log, Span &first, Span *last, const uint8_t *data,
                             uint64_t length, uint64_t spans) {
    // There is no last span when the whole list fits in its first one. Otherwise the last span is
    // still unwritten here, because Chain holds each span back until its successor is known.
    if (last != nullptr) {
        last->next = 0;
        errstack_t *error = span_write(heap, log, *last, Kind::data);
        if (error != nullptr)
            return error;
    }
    // The narrowing loses nothing because store_one and overwrite both assert that the length fits
    // in 32 bits.
    first.list.length = static_cast<uint32_t>(length);
    first.list.block_size = heap->block_size;
    first.list.spans = static_cast<uint32_t>(spans);
    // The digest covers the user data as one piece, not span by span and without the headers, so
    // read_list can check it only after putting the whole list together.
    sf_md5_digest_buffer(data, length, first.list.digest);
    // Writing the first span completes the list. A failure before this point leaves no new list
    // header in the file, which is why store_one can undo a store by giving back its runs.
    return span_write(heap, log, first, Kind::data);
}

// The spans after a data list's first, linked as they are placed: a span is written once the
// next one's address is known, and the first keeps its link to the second for the list's last
// write (finish_data_list).
class Chain {
public:
    explicit Chain(Span *first) : first_(first) {}
    // A span over `blocks` blocks at `address`, numbered after those linked so far.
    Span next(uint64_t address, uint32_t blocks) const {
        Span span;
        span.address = address;
        span.blocks = blocks;
        // The count already includes the first span, so the first span made here gets sequence 2.
        // Calling next does not advance the chain; link does, so each span must be linked before
        // the next one is made.
        span.sequence = static_cast<uint32_t>(spans_ + 1);
        return span;
    }
    // Links `span` after the last one, which is written now that its successor is known.
    errstack_t *link(tl_disk_heap_t *heap, log_t *log, const Span &span) {
        // For spans A, B and C, with A the first: linking B sets A's next in memory and writes
        // nothing, linking C sets B's next and writes B. C then waits for finish_data_list, which
        // ends the chain and writes C, then A.
        errstack_t *error = nullptr;
        if (have_previous_) {
            previous_.next = span.address;
            error = span_write(heap, log, previous_, Kind::data);
        } else {
            first_->next = span.address;
        }
        previous_ = span;
        have_previous_ = true;
        spans_ += 1;
        return error;
    }
    // The last span after the first, not written yet; NULL when there is none.
    Span *last() { return have_previous_ ? &previous_ : nullptr; }
    uint64_t spans() const { return spans_; }

private:
    // Borrowed from the caller, whose first span must outlive the chain and stay in place, since
    // link writes the second span's address through this pointer.
    Span *first_;
    Span previous_;
    bool have_previous_ = false;
    uint64_t spans_ = 1;  // the first included
};

// Stores one data list; `*address` is set as soon as its first span's place is known.
errstack_t *store_one(tl_disk_heap_t *heap, log_t *log, Stash *stash, const uint8_t *data, uint64_t length,
                      bool initial, uint64_t linked, uint64_t *address) {
    const uint32_t b = heap->block_size;
    *address = 0;
    // A link is stored as given; the one thing checked is that it does not point beyond the end of
    // the file. Zero means no linked list.
    TL_ASSERT(linked <= heap->file_size, "Bad linked address.");
    TL_ASSERT(length <= U32_MAX, "Data block length must be %u or less.", 4294967295u);
    uint64_t blocks_total = 0, spans = 0;
    tl_disk_heap_free_run_t run{};
    // Every run taken for this list, kept so that a failed store can return them without reading
    // anything back from the file.
    std::vector<tl_disk_heap_free_run_t> taken;
    // The last argument says that this span also has to hold the list header, which leaves less
    // room for data than in a following span.
    errstack_t *error = take_run(heap, log, stash, blocks_needed(b, length, true), &run);
    Span first;
    bool finished = false;
    if (error == nullptr) {
        taken.push_back(run);
        blocks_total += run.blocks;
        Chain chain(&first);
        first.address = run.address;
        first.blocks = run.blocks;
        first.sequence = 1;
        first.has_header = true;
        first.list.initial = initial;
        first.list.linked = linked;
        *address = first.address;
        uint64_t done = span_fill(heap, &first, data, length);
        TL_ASSERT(span_reaches_last(heap, first), "First span space allocation error.");
        // A run shorter than the need costs one more span. If 10 blocks are wanted and 6 come
        // back, the first span fills those 6 and the need for the remaining bytes is worked out
        // afresh, as a span without a list header.
        while (done < length && error == nullptr) {
            error = take_run(heap, log, stash, blocks_needed(b, length - done, false), &run);
            if (error != nullptr)
                break;
            taken.push_back(run);
            blocks_total += run.blocks;
            Span span = chain.next(run.address, run.blocks);
            done += span_fill(heap, &span, data + done, length - done);
            TL_ASSERT(span_reaches_last(heap, span), "Non-first span space allocation error.");
            error = chain.link(heap, log, span);
        }
        spans = chain.spans();
        if (error == nullptr)
            error = finish_data_list(heap, log, first, chain.last(), data, length, spans);
        if (error == nullptr) {
            // Set before the header write, because from here on the list is complete in the file.
            // If write_header then fails, the error is returned together with a nonzero address,
            // and tl_disk_heap_store_array relies on that to free the list again.
            finished = true;
            if (initial)
                heap->initial_data_lists += 1;
            else
                heap->subsequent_data_lists += 1;
            // Zero means the heap has no first data list. The first store fills the place, and so
            // does the next store after that list has been freed, since free_span sets it back to
            // zero.
            if (heap->first_data_list == 0)
                heap->first_data_list = first.address;
            heap->user_data_bytes += length;
            error = write_header(heap, log);
        }
    }
    if (error != nullptr && !finished) {
        // A list cut short has no header to be freed by, whatever reached the file: its
        // runs go back as they were taken, and the caller gets no address.
        for (const tl_disk_heap_free_run_t &given : taken)
            error = es_keep_first(error, give_back(heap, log, given.address, given.blocks));
        *address = 0;
        return error;
    }
    // Reached also when just the header write failed, because the list itself was stored in full.
    tl_disk_heap_stats_record_data_list(heap->statistics, blocks_total, spans);
    return error;
}

// `caller` says where the address came from: one passed in by the caller gives a caller error, one
// found in the file gives a data error.
errstack_t *not_a_first_span(bool caller, const char *reference) {
    return referenced_error(caller ? TL_DISK_HEAP_ERROR_CALLER : TL_DISK_HEAP_ERROR_DATA, reference,
                            "No data_list information found in first block_span");
}

errstack_t *too_much_data(const char *reference) {
    return referenced_error(TL_DISK_HEAP_ERROR_DATA, reference, "Too much data retrieved for data-list");
}

void record_span(array_t *records, const Span &span) {
    if (records == nullptr)
        return;
    // A following span has no list header of its own, so its record is marked as not initial
    // whatever list it belongs to.
    tl_disk_heap_span_record_t record{span.address, span.blocks, span.data_bytes, span.has_header,
                                      span.has_header && span.list.initial};
    array_append(records, &record);
}

// With `checksum_only` it tells a list that read whole but fails its checksum (true,
// with `*length` and `*linked` as its header records them) from any other failure.
errstack_t *read_list(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, uint8_t **data,
                      uint64_t *length, uint64_t *linked, array_t *records, tl_quarantine_event_t *event,
                      tl_disk_heap_window_t *window = nullptr, bool *checksum_only = nullptr) {
    *data = nullptr;
    *length = 0;
    if (linked != nullptr)
        *linked = 0;
    if (checksum_only != nullptr)
        *checksum_only = false;
    errstack_t *error = require_open(heap);
    if (error != nullptr)
        return error;
    Span span;
    // The caller is answerable for this first address alone. The spans after it are read with
    // false, because their addresses come from the file.
    error = span_read(heap, log, address, caller, Kind::data, &span, event, window);
    if (error != nullptr)
        return error;
    if (!span.has_header) {
        span.release();
        return not_a_first_span(caller, "#15E80E66");
    }
    // Copied out because `span` is reused for each following span, while the limits and the digest
    // are needed until the end.
    const ListHeader list = span.list;
    const uint64_t total = list.length;
    // A length from disk bounded by the file itself before anything is allocated for it.
    if (total > heap->file_size) {
        span.release();
        return too_much_data("#813342A0");
    }
    // An empty list still gets a one-byte buffer, so that success gives a non-null pointer and
    // NULL from the allocator can mean nothing but lack of memory.
    auto *bytes = static_cast<uint8_t *>(mem_try_alloc(total == 0 ? 1 : total));
    if (bytes == nullptr) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory reading a data list of %llu bytes.",
                         static_cast<ull>(total));
    }
    uint64_t done = 0;
    uint64_t spans = 1;
    // The copy size comes from the span and the buffer size from the list header. They are
    // compared before copying, since a mismatch would write past the buffer.
    if (span.data_bytes > total) {
        error = too_much_data("#813342A0");
    } else {
        memcpy(bytes, span.payload, span.data_bytes);
        done = span.data_bytes;
        record_span(records, span);
    }
    uint64_t next = span.next;
    span.release();
    while (error == nullptr && next != 0) {
        // The span count of the header bounds the walk, so a cycle of spans cannot hold it.
        if (++spans > list.spans) {
            error = es_create(TL_DISK_HEAP_ERROR_DATA, "Data list at %llu has more block spans than recorded.",
                              static_cast<ull>(address));
            break;
        }
        error = span_read(heap, log, next, false, Kind::data, &span, event, window);
        if (error != nullptr)
            break;
        if (span.has_header) {
            error = es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        } else if (done + span.data_bytes > total) {
            // The running total is checked before each copy, so that spans which fit one by one
            // cannot together overrun the buffer.
            error = too_much_data("#7F74B0E8");
        } else {
            memcpy(bytes + done, span.payload, span.data_bytes);
            done += span.data_bytes;
            record_span(records, span);
            next = span.next;
        }
        // Reached also by a span that was read but rejected above, so its payload is released
        // there too. `next` was not advanced in that case, and the error ends the loop.
        span.release();
    }
    // A chain that ends early is reported with the same message as a wrong digest. Only the second
    // case sets `checksum_only`, because there all recorded bytes were present.
    if (error == nullptr && (done != total || !sf_md5_matches(bytes, total, list.digest))) {
        if (checksum_only != nullptr && done == total) {
            *checksum_only = true;
            *length = total;
            if (linked != nullptr)
                *linked = list.linked;
        }
        error = es_create(TL_DISK_HEAP_ERROR_DATA, "Disk heap discovered user data with an incorrect checksum.");
    }
    if (error != nullptr) {
        // The caller receives the buffer on success alone and then has to release it with
        // mem_free. On failure `*data` stays NULL, as set at the start.
        mem_free(bytes);
        return error;
    }
    *data = bytes;
    *length = total;
    if (linked != nullptr)
        *linked = list.linked;
    return nullptr;
}

// Frees one span's blocks and takes it out of the header's counts.
errstack_t *free_span(tl_disk_heap_t *heap, log_t *log, const Span &span) {
    errstack_t *error = tl_disk_heap_free_blocks(heap, log, span.address, span.blocks);
    // Only a first span has a list header. Zeroing its first block wipes that header from the
    // file, so the old address no longer shows a data list.
    if (error == nullptr && span.has_header)
        error = tl_disk_heap_write_zeros(heap, log, span.address, heap->block_size);
    if (error != nullptr)
        return error;
    heap->allocated_blocks -= std::min<uint64_t>(heap->allocated_blocks, span.blocks);
    // Everything in the span that is not user data, headers included. A span of 2 blocks of 512
    // bytes holding 900 bytes of data gives back 124 unused bytes.
    uint32_t unused = static_cast<uint32_t>(span.blocks * heap->block_size - span.data_bytes);
    heap->unused_space -= unused;
    heap->user_data_bytes -= std::min<uint64_t>(heap->user_data_bytes, span.data_bytes);
    if (span.has_header) {
        // A reference, so that the subtraction below changes whichever of the two counters this
        // list was added to when it was stored.
        uint64_t &lists = span.list.initial ? heap->initial_data_lists : heap->subsequent_data_lists;
        lists -= std::min<uint64_t>(lists, 1);
        if (heap->first_data_list == span.address)
            heap->first_data_list = 0;
    }
    // The header is written after each span, so the counts in the file follow a long chain as it
    // is freed, not just at its end.
    return write_header(heap, log);
}

// Frees the spans from `address` on (following spans of a data list).
errstack_t *free_chain(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, bool first) {
    // Each span is read before it is freed because the link to the next one lies in its own
    // blocks. With `first` true the chain must start with a list header; with false it is the tail
    // of a list. Other lists named by the header's link are not followed.
    errstack_t *error = nullptr;
    while (address != 0 && error == nullptr) {
        Span span;
        error = span_read(heap, log, address, caller && first, Kind::data, &span, nullptr);
        if (error != nullptr)
            break;
        span.release();
        if (first && !span.has_header)
            return not_a_first_span(caller, "#15E80E66");
        // A list header here means that the chain has run into the start of another list. The walk
        // stops before freeing anything of that one.
        if (!first && span.has_header)
            return es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        error = free_span(heap, log, span);
        address = span.next;
        first = false;
    }
    return error;
}

// Overwriting keeps the block counts of the spans it reuses, so data that does not reach a span's
// last block is refused. The reference tells which of the three checks in overwrite refused it.
errstack_t *too_little(const char *reference) {
    return referenced_error(TL_DISK_HEAP_ERROR_CALLER, reference, "Too little data during overwrite");
}

}  // namespace

// With `torn` NULL a checksum mismatch is an ordinary error. With `torn` given, a list that fails
// nothing but its checksum returns no error: `*torn` is true, `*length` and `*linked` are set and
// `*data` is NULL. Such a caller must look at `*torn` before using the data.
errstack_t *tl_disk_heap_read_recording(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data,
                                        uint64_t *length, uint64_t *linked, array_t *records, bool *torn) {
    if (torn == nullptr)
        return read_list(heap, log, address, false, data, length, linked, records, nullptr);
    errstack_t *error =
        read_list(heap, log, address, false, data, length, linked, records, nullptr, nullptr, torn);
    if (error != nullptr && *torn) {
        es_destroy(error);
        return nullptr;
    }
    return error;
}

// Stores a list of its own, marked as initial, with blocks allocated as they are needed. A nonzero
// `*address` can come with an error: the list was then stored and the header write after it
// failed.
errstack_t *tl_disk_heap_store(tl_disk_heap_t *heap, log_t *log, const void *data, uint64_t length, uint64_t linked,
                               uint64_t *address) {
    writable_or_fail(heap, "Not writable for store.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    return store_one(heap, log, nullptr, static_cast<const uint8_t *>(data), length, true, linked, address);
}

// Plans and takes all blocks first, then stores from the last entry to the first, so that each
// list header can name a list that already has an address. For three entries, 2 is stored with
// link 0, 1 links to 2, and 0 links to 1 and alone is initial. The values in `addresses` are of
// use only when the call succeeds.
errstack_t *tl_disk_heap_store_array(tl_disk_heap_t *heap, log_t *log, const array_t *blocks, array_t *addresses) {
    writable_or_fail(heap, "Not writable for store array.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    const uwide n = array_get_length(blocks);
    TL_ASSERT(n != 0, "No data blocks supplied.");
    TL_ASSERT(array_get_length(addresses) == n, "Length of p_addresses must exactly match length of p_data_blocks.");
    const uint32_t b = heap->block_size;
    auto block_at = [&](uwide i) { return static_cast<const block_t *>(array_get(blocks, i)); };
    // All lengths are checked before the first block is taken, so an oversized entry is caught
    // with nothing to undo.
    for (uwide i = 0; i < n; ++i)
        TL_ASSERT(block_length(block_at(i)) <= U32_MAX, "Data block length must be %u or less.", 4294967295u);

    // Preallocation over a work list from the last block to the first.
    struct Work {
        // `left` is the bytes not yet covered by planned blocks, `blocks` those planned so far.
        // Zero blocks means that the entry's next span is its first and must have room for the
        // list header.
        uint64_t left;
        uint64_t blocks;
    };
    auto *work = static_cast<Work *>(mem_alloc(sizeof(Work) * n));
    // Entry 0 of the work list is the last data block, which matches the order in which the store
    // loop below uses up the stash.
    for (uwide j = 0; j < n; ++j)
        work[j] = Work{block_length(block_at(n - 1 - j)), 0};
    auto entry_need = [&](uwide j) { return blocks_needed(b, work[j].left, work[j].blocks == 0); };
    // The need is summed again after an entry is split between runs, because its remainder starts
    // another span with a header of its own. Subtracting the blocks just planned could therefore
    // leave the total too low.
    auto need_from = [&](uwide j) {
        uint64_t sum = 0;
        for (uwide k = j; k < n; ++k)
            sum += entry_need(k);
        return sum;
    };
    Stash stash;
    stash.block_size = b;
    stash.runs = array_create(sizeof(tl_disk_heap_free_run_t));
    errstack_t *error = nullptr;
    uwide j = 0;
    uint64_t need = need_from(0);
    while (need > 0 && error == nullptr) {
        tl_disk_heap_free_run_t run{};
        error = tl_disk_heap_allocate(heap, log, true, static_cast<uint32_t>(std::min<uint64_t>(need, U32_MAX)), false,
                                      &run.address, &run.blocks);
        if (error != nullptr) {
            // Taken before the free list's write failed: given back with the others.
            if (run.blocks != 0)
                array_append(stash.runs, &run);
            break;
        }
        // A run must lie behind the file's first HEADER bytes, and an empty one would keep this
        // loop from ending.
        TL_ASSERT(run.blocks != 0 && run.address >= HEADER, "Empty disk heap allocation");
        array_append(stash.runs, &run);
        uint64_t left = run.blocks;
        // Deals the run out to the entries in stash order. If the next two entries need 2 and 4
        // blocks and the run has 5, the first is covered, the second gets the remaining 3, and
        // what it still lacks is worked out as a new span.
        while (left > 0) {
            TL_ASSERT(j < n, "Index check.");
            uint64_t f = entry_need(j);
            if (left >= f) {
                left -= f;
                need -= f;
                work[j].left = 0;
                ++j;
            } else {
                uint64_t held = span_capacity(b, left, work[j].blocks == 0);
                work[j].left -= std::min(work[j].left, held);
                work[j].blocks += left;
                left = 0;
                need = need_from(j);
            }
        }
        TL_ASSERT(j <= n, "Incorrect index.");
    }
    mem_free(work);
    if (error != nullptr) {
        for (uwide i = 0; i < array_get_length(stash.runs); ++i) {
            auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(stash.runs, i));
            error = es_keep_first(error, give_back(heap, log, run->address, run->blocks));
        }
        array_destroy(stash.runs);
        return error;
    }

    // Stores from the last block to the first, each linked to the one stored before it.
    uint64_t linked = 0, handed_out = 0;
    // The index n means that no store failed. The rollback below starts at the entry after the
    // failed one.
    uwide failed = n;
    // The decrement inside the condition lets an unsigned index count from n - 1 down to 0 without
    // wrapping before the body runs.
    for (uwide k = n; k-- > 0 && error == nullptr;) {
        const block_t *block = block_at(k);
        uint64_t address = 0;
        error = store_one(heap, log, &stash, block_address(block), block_length(block), k == 0, linked, &address);
        if (error != nullptr) {
            // Nonzero only when the list was completed and its header write failed; it must then
            // be freed like the others. Zero means that store_one has already returned the blocks.
            handed_out = address;
            failed = k;
            break;
        }
        *static_cast<uint64_t *>(array_get(addresses, k)) = address;
        linked = address;
    }
    if (error == nullptr && n >= 2) {
        uint64_t a0 = *static_cast<uint64_t *>(array_get(addresses, 0));
        uint64_t a1 = *static_cast<uint64_t *>(array_get(addresses, 1));
        tally(heap, TL_DHS_ARRAY_STORE_GAP_BYTES, a1 - a0);
        tally(heap, TL_DHS_ARRAY_STORES, 1);
    }
    if (error != nullptr) {
        // Every list the store finished goes back (one cut short gave its blocks back
        // itself): the one whose header write failed, and all stored before it.
        std::vector<uint64_t> written;
        if (handed_out != 0)
            written.push_back(handed_out);
        // Storing ran downwards, so the finished lists are those above the failed index. With four
        // entries and a failure at 1, entries 2 and 3 are freed.
        for (uwide k = failed + 1; k < n; ++k)
            written.push_back(*static_cast<uint64_t *>(array_get(addresses, k)));
        for (uint64_t target : written) {
            // A failed rollback is logged and dropped, so the remaining lists still get their turn
            // and the caller sees the error that started it.
            errstack_t *rollback = free_chain(heap, log, target, false, true);
            if (rollback != nullptr) {
                if (log != nullptr)
                    log_printf_error_stack(log, LOG_LEVEL_ERROR, rollback, AS_MODULE, "", __LINE__,
                                           "Unable to roll-back failed disk heap array write at address %llu.",
                                           static_cast<ull>(target));
                es_destroy(rollback);
            }
        }
    }
    // Runs before `first` are used up. The one at `first` may be partly used, and take has already
    // moved its address and count to the unused rest, so just that part goes back.
    for (uwide i = stash.first; i < array_get_length(stash.runs); ++i) {
        auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(stash.runs, i));
        if (run->blocks != 0)
            error = es_keep_first(error, give_back(heap, log, run->address, run->blocks));
    }
    array_destroy(stash.runs);
    return error;
}

// Appends a list behind the one at `*address`. The new list is stored first and then named in the
// old one's header, so the link is not written before its target exists. On success `*address`
// moves to the new list, ready for the next append.
errstack_t *tl_disk_heap_store_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t *address, const void *data,
                                           uint64_t length) {
    writable_or_fail(heap, "Not writable for incremental store.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    Span old;
    // The payload is held until the end, unlike in overwrite, because the whole span is written
    // again with its data.
    errstack_t *error = span_read(heap, log, *address, true, Kind::data, &old, nullptr);
    if (error != nullptr)
        return error;
    if (!old.has_header) {
        old.release();
        return not_a_first_span(true, "#15E80E66");
    }
    // Only the end of a chain of lists can be extended. Replacing an existing link would cut off
    // the lists behind it.
    if (old.list.linked != 0) {
        old.release();
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "Datalist already has linked data_list.");
    }
    uint64_t fresh = 0;
    error = store_one(heap, log, nullptr, static_cast<const uint8_t *>(data), length, false, 0, &fresh);
    if (error == nullptr) {
        // The old first span is written again with the link; its data and checksum stay.
        old.list.linked = fresh;
        error = span_write(heap, log, old, Kind::data);
    }
    old.release();
    if (error == nullptr)
        *address = fresh;
    return error;
}

errstack_t *tl_disk_heap_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data, uint64_t *length) {
    tl_disk_heap_check(heap);
    return read_list(heap, log, address, true, data, length, nullptr, nullptr, nullptr);
}

errstack_t *tl_disk_heap_read_linked(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data,
                                     uint64_t *length, uint64_t *linked, tl_quarantine_event_t *event) {
    tl_disk_heap_check(heap);
    return read_list(heap, log, address, true, data, length, linked, nullptr, event);
}

// Passes the caller's window to every span read of the list, so it can serve several reads in a
// row. Its buffer is released with tl_disk_heap_window_release.
errstack_t *tl_disk_heap_read_linked_window(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                            tl_disk_heap_window_t *window, uint8_t **data, uint64_t *length,
                                            uint64_t *linked) {
    tl_disk_heap_check(heap);
    TL_ASSERT(window != nullptr, "No read window.");
    return read_list(heap, log, address, true, data, length, linked, nullptr, nullptr, window);
}

// False covers two cases: the list reads correctly, or it fails for some other reason, such as a
// broken chain or a missing list header. A false result therefore does not mean that the list is
// good.
bool tl_disk_heap_fails_checksum_only(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    tl_disk_heap_check(heap);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    bool checksum_only = false;
    errstack_t *error =
        read_list(heap, log, address, true, &data, &length, nullptr, nullptr, nullptr, nullptr, &checksum_only);
    mem_free(data);
    if (error == nullptr)
        return false;
    es_destroy(error);
    return checksum_only;
}

void tl_disk_heap_window_release(tl_disk_heap_window_t *window) {
    if (window == nullptr)
        return;
    // The window owns its buffer. Resetting the whole structure afterwards leaves no pointer to
    // the freed bytes.
    mem_free(window->bytes);
    *window = tl_disk_heap_window_t{};
}

errstack_t *tl_disk_heap_read_first(tl_disk_heap_t *heap, log_t *log, uint8_t **data, uint64_t *length) {
    tl_disk_heap_check(heap);
    *data = nullptr;
    *length = 0;
    if (heap->first_data_list == 0)
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "First block not set in disk_heap.");
    return read_list(heap, log, heap->first_data_list, true, data, length, nullptr, nullptr, nullptr);
}

namespace {

// Rewrites a list in place: the first span and as many old spans as the data needs are reused,
// further runs are allocated if the data is longer, and old spans left over are freed. The list
// keeps its address, so references to it stay valid.
errstack_t *overwrite(tl_disk_heap_t *heap, log_t *log, uint64_t address, const uint8_t *data, uint64_t length,
                      bool keep_link) {
    TL_ASSERT(length <= U32_MAX, "Data block length must be %u or less.", 4294967295u);
    const uint32_t b = heap->block_size;
    Span old;
    errstack_t *error = span_read(heap, log, address, true, Kind::data, &old, nullptr);
    if (error != nullptr)
        return error;
    // Only the old header fields are needed from here on; the payload is replaced, and its size
    // remains in `data_bytes`.
    old.release();
    if (!old.has_header)
        return not_a_first_span(true, "#B9C54D10");
    Span first;
    first.address = address;
    first.blocks = old.blocks;
    first.sequence = 1;
    first.has_header = true;
    first.list.initial = old.list.initial;
    // Without `keep_link` the list stops naming its successor. The lists behind that link are not
    // freed here.
    first.list.linked = keep_link ? old.list.linked : 0;
    uint64_t done = span_fill(heap, &first, data, length);
    // Nothing has been written at this point, so data too short for the first span is refused with
    // the old list unchanged.
    if (!span_reaches_last(heap, first))
        return too_little("#886BABF5");
    // Counts the old bytes of the reused spans alone. The bytes of the leftover tail are taken off
    // by free_span when that tail is freed, and counting them here too would subtract them twice.
    uint64_t reused_bytes = old.data_bytes;
    uint64_t old_next = old.next;
    Chain chain(&first);
    while (done < length && old_next != 0 && error == nullptr) {
        Span reused;
        error = span_read(heap, log, old_next, false, Kind::data, &reused, nullptr);
        if (error != nullptr)
            break;
        reused.release();
        if (reused.has_header)
            return es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        reused_bytes += reused.data_bytes;
        Span span = chain.next(reused.address, reused.blocks);
        done += span_fill(heap, &span, data + done, length - done);
        if (!span_reaches_last(heap, span))
            return too_little("#A899B982");
        // The old link is taken from the copy in memory, since the span's place in the file will
        // be written with a new link.
        old_next = reused.next;
        error = chain.link(heap, log, span);
    }
    while (done < length && error == nullptr) {
        tl_disk_heap_free_run_t run{};
        error = take_run(heap, log, nullptr, blocks_needed(b, length - done, false), &run);
        if (error != nullptr)
            break;
        Span span = chain.next(run.address, run.blocks);
        done += span_fill(heap, &span, data + done, length - done);
        if (!span_reaches_last(heap, span))
            return too_little("#FB0A8C01");
        error = chain.link(heap, log, span);
    }
    if (error == nullptr)
        error = finish_data_list(heap, log, first, chain.last(), data, length, chain.spans());
    if (error != nullptr)
        return error;
    // Added before subtracting, so the cap at zero does not swallow part of the change. If spans
    // of 400, 400 and 200 bytes are replaced by 700 bytes in the first two, the count goes from
    // 1000 to 1700, then 900, and freeing the tail makes it 700.
    heap->user_data_bytes += length;
    heap->user_data_bytes -= std::min(heap->user_data_bytes, reused_bytes);
    // The old tail is freed once the new first span no longer names it.
    if (old_next != 0)
        error = free_chain(heap, log, old_next, false, false);
    // The header is written even if freeing the tail failed, because the new list is already in
    // place and its byte count has changed.
    return es_keep_first(error, write_header(heap, log));
}

}  // namespace

errstack_t *tl_disk_heap_overwrite(tl_disk_heap_t *heap, log_t *log, uint64_t address, const void *data,
                                   uint64_t length, bool keep_link) {
    writable_or_fail(heap, "Not writable for overwrite.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    return overwrite(heap, log, address, static_cast<const uint8_t *>(data), length, keep_link);
}

// The link is dropped here, unlike in tl_disk_heap_overwrite, where the caller chooses.
errstack_t *tl_disk_heap_overwrite_first(tl_disk_heap_t *heap, log_t *log, const void *data, uint64_t length) {
    writable_or_fail(heap, "Not writable for overwrite first data list.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    if (heap->first_data_list == 0)
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "First block not set in disk_heap.");
    return overwrite(heap, log, heap->first_data_list, static_cast<const uint8_t *>(data), length, false);
}

// Frees this one list. Lists that its header links to stay, and tl_disk_heap_delete_incremental is
// the call that follows them.
errstack_t *tl_disk_heap_delete(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    writable_or_fail(heap, "Not writable for delete.");
    return free_chain(heap, log, address, true, true);
}

// Frees the initial list at `address` and then each list reached through the links. It stops at
// the first error, so earlier lists may already be gone; `*initial_dropped` tells the caller
// whether an initial list was among them.
errstack_t *tl_disk_heap_delete_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                            bool *initial_dropped) {
    writable_or_fail(heap, "Not writable for incremental delete.");
    *initial_dropped = false;
    const uint64_t initial_before = heap->initial_data_lists;
    bool first = true;
    errstack_t *error = nullptr;
    while (address != 0 && error == nullptr) {
        Span span;
        error = span_read(heap, log, address, true, Kind::data, &span, nullptr);
        if (error != nullptr)
            break;
        span.release();
        // The starting list must be an initial one, so a chain cannot be deleted from its middle.
        // The lists after it need only have a list header.
        const char *reference = !span.has_header              ? "#9EE948D5"
                                : first && !span.list.initial ? "#94800BC9"
                                                              : nullptr;
        if (reference != nullptr) {
            error = referenced_error(TL_DISK_HEAP_ERROR_CALLER, reference, "Invalid incremental delete disk_address");
            break;
        }
        // Saved before the free, which zeroes the block that holds the link.
        uint64_t linked = span.list.linked;
        error = free_chain(heap, log, address, true, true);
        // Judged by the counter and not by the error, because free_span lowers the count before it
        // writes the header. A delete that fails after that point has still dropped the list.
        if (heap->initial_data_lists < initial_before)
            *initial_dropped = true;
        address = linked;
        first = false;
    }
    return error;
}

namespace {

// Reads the span and data-list headers at `address`: the first span of a data list,
// and with `initial` of an initial one. `*list` (when given) receives its header.
errstack_t *verify_list_start(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool initial,
                              ListHeader *list = nullptr) {
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    // Reads just the two headers at the address. The data, its checksum and the following spans
    // are not looked at, so success says nothing about them.
    errstack_t *error =
        raw_read(heap, log, address, SPAN_HEADER + LIST_HEADER, true, Kind::data, &bytes, &got, nullptr);
    if (error != nullptr)
        return error;
    Span span;
    if (got < SPAN_HEADER + LIST_HEADER)
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap unexpected short read.");
    else if (!parse_span_header(bytes, address, &span))
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Invalid block_span header at %llu.", static_cast<ull>(address));
    else if (span.sequence != 1)
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Not first block span.");
    else if (!parse_list_header(bytes + SPAN_HEADER, address, &span.list))
        error = es_create(TL_DISK_HEAP_ERROR_DATA, "Invalid data_list header at %llu.", static_cast<ull>(address));
    else if (initial && !span.list.initial)
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Not an initial data list.");
    mem_free(bytes);
    // `*list` is left untouched on error, so a caller must check the result before using it.
    if (error == nullptr && list != nullptr)
        *list = span.list;
    return error;
}

}  // namespace

errstack_t *tl_disk_heap_verify_is_start(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for verify is start.");
    return verify_list_start(heap, log, address, false);
}

// Stricter than tl_disk_heap_verify_is_start, as the list must also be initial. After an array
// store the address of entry 0 passes both checks, while those of the other entries pass only the
// other one.
errstack_t *tl_disk_heap_verify_reference(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for verify reference.");
    return verify_list_start(heap, log, address, true);
}

// Gives the length and link as the header records them, without loading the data. Both are zero on
// error.
errstack_t *tl_disk_heap_read_list_header(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t *length,
                                          uint64_t *linked) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for read list header.");
    *length = 0;
    *linked = 0;
    ListHeader list;
    errstack_t *error = verify_list_start(heap, log, address, false, &list);
    if (error == nullptr) {
        *length = list.length;
        *linked = list.linked;
    }
    return error;
}
