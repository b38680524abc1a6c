#include "memory/mem_aligned.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "mem_aligned";

namespace {

// Lies immediately before the aligned address. It is copied in and out with memcpy:
// at alignments 2 and 4 it does not sit on an 8-byte boundary.
struct aligned_header_t {
    uint32_t magic;
    uint32_t unused;
    uint64_t size;    // requested size
    uint64_t offset;  // from the underlying block's start to the aligned address
    uint64_t alignment;
};
static_assert(sizeof(aligned_header_t) == MEM_ALIGNED_HEADER_SIZE);

constexpr std::array<uwide, 20> kAlignments = [] {
    std::array<uwide, 20> table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uwide{2} << i;
    return table;
}();

bool valid_alignment(uwide alignment) {
    if (std::find(kAlignments.begin(), kAlignments.end(), alignment) != kAlignments.end())
        return true;
    TL_FAIL("Invalid alignment.");
    return false;
}

// Bytes taken for `size` at `alignment`. A sum that does not fit becomes UINT64_MAX,
// which the memory interface refuses, instead of wrapping to a block too small for
// the header and the data.
uwide underlying_size(uwide size, uwide alignment) {
    uwide extra = alignment + MEM_ALIGNED_HEADER_SIZE;
    return size > UWIDE_MAX - extra ? UWIDE_MAX : size + extra;
}

// First offset past the header at which the address is a multiple of `alignment`.
uwide aligned_offset(const void *base, uwide alignment) {
    uwide offset = alignment - reinterpret_cast<uintptr_t>(base) % alignment;
    while (offset < MEM_ALIGNED_HEADER_SIZE)
        offset += alignment;
    return offset;
}

void write_header(char *aligned, const aligned_header_t &header) {
    std::memcpy(aligned - MEM_ALIGNED_HEADER_SIZE, &header, sizeof header);
}

// Reads the header of an aligned block; false (after the assertion) when it is none.
bool read_header(const void *aligned, aligned_header_t *header) {
    if (aligned != nullptr)
        std::memcpy(header, static_cast<const char *>(aligned) - MEM_ALIGNED_HEADER_SIZE, sizeof *header);
    if (aligned != nullptr && header->magic == MEM_ALIGNED_MAGIC)
        return true;
    TL_FAIL("Not an aligned memory block.");
    return false;
}

void *place(void *base, uwide size, uwide alignment) {
    if (base == nullptr)
        return nullptr;
    uwide offset = aligned_offset(base, alignment);
    char *aligned = static_cast<char *>(base) + offset;
    write_header(aligned, {MEM_ALIGNED_MAGIC, 0, size, offset, alignment});
    return aligned;
}

void *aligned_alloc_with(void *(*take)(uwide), uwide size, uwide alignment) {
    if (!valid_alignment(alignment))
        return nullptr;
    return place(take(underlying_size(size, alignment)), size, alignment);
}

bool aligned_realloc_with(bool try_only, void **block, uwide size) {
    aligned_header_t h;
    if (!read_header(*block, &h))
        return false;
    void *base = static_cast<char *>(*block) - h.offset;
    uwide bytes = underlying_size(size, h.alignment);
    if (try_only) {
        if (!mem_try_realloc(&base, bytes))
            return false;
    } else {
        mem_realloc(&base, bytes);
    }
    char *old_place = static_cast<char *>(base) + h.offset;
    if (reinterpret_cast<uintptr_t>(old_place) % h.alignment != 0) {
        // The heap moved the block to an address of another remainder: move the
        // contents to the first aligned place of the new block.
        uwide offset = aligned_offset(base, h.alignment);
        char *aligned = static_cast<char *>(base) + offset;
        std::memmove(aligned, old_place, std::min<uwide>(h.size, size));
        write_header(aligned, {MEM_ALIGNED_MAGIC, 0, size, offset, h.alignment});
        *block = aligned;
    } else {
        h.size = size;
        write_header(old_place, h);
        *block = old_place;
    }
    return true;
}

}  // namespace

void *mem_aligned_alloc(uwide size, uwide alignment) { return aligned_alloc_with(mem_alloc, size, alignment); }
void *mem_aligned_try_alloc(uwide size, uwide alignment) { return aligned_alloc_with(mem_try_alloc, size, alignment); }
void *mem_aligned_alloc_large(uwide size, uwide alignment) {
    return aligned_alloc_with(mem_alloc_large, size, alignment);
}
void *mem_aligned_try_alloc_large(uwide size, uwide alignment) {
    return aligned_alloc_with(mem_try_alloc_large, size, alignment);
}

void mem_aligned_realloc(void **block, uwide size) { aligned_realloc_with(false, block, size); }
bool mem_aligned_try_realloc(void **block, uwide size) { return aligned_realloc_with(true, block, size); }

void mem_aligned_free(void *block) {
    if (block == nullptr)
        return;
    aligned_header_t h;
    if (!read_header(block, &h))
        return;
    // A stale pointer to a freed block then fails the magic test rather than passing it.
    h.magic = 0;
    write_header(static_cast<char *>(block), h);
    mem_free(static_cast<char *>(block) - h.offset);
}

uwide mem_aligned_size(const void *block) {
    aligned_header_t h;
    return read_header(block, &h) ? h.size : 0;
}

uwide mem_aligned_usable_size(uwide size, uwide alignment) {
    uwide extra = alignment + MEM_ALIGNED_HEADER_SIZE;
    uwide total = underlying_size(size, alignment);
    if (total == UWIDE_MAX)
        return size;
    uwide usable = mem_usable_size(total);
    return usable > extra ? usable - extra : size;
}
