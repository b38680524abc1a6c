/*
 * Keeps meta data records together with one contiguous buffer of their bytes, and uses them to cut
 * regions out of a stretch of a BLOB and to put them back. Records enter through add, directly or
 * from load, which copies their bytes to the buffer's end; filter and merge then work from the
 * records' offsets. Each record points into the buffer, so a step that moves the buffer or its
 * contents must also correct those pointers. Range search, loading and discarding rely on records
 * standing in offset order.
 */
#include "blob/sq_meta_data_array.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_meta_data_array";

namespace {

// Above this the buffer is given back when records are discarded.
constexpr uint64_t kKeepCapacity = 0x100000;

sq_meta_data_t *record_at(const sq_meta_data_array_t *array, uwide index) {
    return static_cast<sq_meta_data_t *>(array_get(array->records, index));
}

// Points every record at the same place of a buffer that moved from `old_buffer`.
void rebase(sq_meta_data_array_t *array, const uint8_t *old_buffer) {
    const uwide n = array_get_length(array->records);
    for (uwide i = 0; i < n; ++i) {
        sq_meta_data_t *record = record_at(array, i);
        // Only the distance from the old start is kept: a record 24 bytes in stays 24 bytes in.
        record->data = array->buffer + (record->data - old_buffer);
    }
}

// Reallocates the buffer to exactly `size` bytes, keeping the records' pointers.
void resize_buffer(sq_meta_data_array_t *array, uint64_t size) {
    uint8_t *old_buffer = array->buffer;
    void *block = array->buffer;
    mem_realloc(&block, size == 0 ? 1 : size);
    array->buffer = static_cast<uint8_t *>(block);
    array->capacity = size;
    if (array->buffer != old_buffer)
        rebase(array, old_buffer);
}

// Grows to just what is needed, without spare room, so a run of adds can reallocate each time;
// load and reserve avoid this by asking for the total first.
void grow(sq_meta_data_array_t *array, uint64_t needed) {
    if (needed > array->capacity)
        resize_buffer(array, needed);
    TL_ASSERT(needed <= array->capacity, "Buffer too small.");
}

// The part of [offset, offset + length) that a record covers, relative to `offset`.
void overlap(const sq_meta_data_t *record, uint64_t offset, uint64_t length, uint64_t *from, uint64_t *to) {
    // For the range [100, 150) a record over [90, 110) gives from 0 and to 10. Without any overlap
    // from equals to, so the difference is zero bytes.
    const uint64_t start = std::max(record->offset, offset);
    const uint64_t end = std::min(record->offset + record->length, offset + length);
    *from = start - offset;
    *to = end > start ? end - offset : *from;
}

}  // namespace

// The two magic words are the first and last fields and so bracket the others. Checking stops at
// the first failure, since the later tests read through the same pointer.
void sq_meta_data_array_check(const sq_meta_data_array_t *array) {
    if (array == nullptr) {
        TL_FAIL("Meta data array is NULL.");
        return;
    }
    if (array->magic1 != SQ_META_DATA_ARRAY_MAGIC1) {
        TL_FAIL("Meta data array mag1.");
        return;
    }
    if (array->magic2 != SQ_META_DATA_ARRAY_MAGIC2) {
        TL_FAIL("Meta data array mag2.");
        return;
    }
    TL_ASSERT(array->used <= array->capacity, "Buffer length too small.");
}

sq_meta_data_array_t *sq_meta_data_array_create() {
    auto *array = static_cast<sq_meta_data_array_t *>(mem_alloc(sizeof(sq_meta_data_array_t)));
    memset(array, 0, sizeof *array);
    array->magic1 = SQ_META_DATA_ARRAY_MAGIC1;
    array->buffer = static_cast<uint8_t *>(mem_alloc(SQ_META_DATA_ARRAY_INITIAL_CAPACITY));
    array->capacity = SQ_META_DATA_ARRAY_INITIAL_CAPACITY;
    array->used = 0;
    array->records = array_create(sizeof(sq_meta_data_t));
    array->magic2 = SQ_META_DATA_ARRAY_MAGIC2;
    return array;
}

void sq_meta_data_array_destroy(sq_meta_data_array_t *array) {
    sq_meta_data_array_check(array);
    if (array == nullptr)
        return;
    array->magic1 = SQ_META_DATA_ARRAY_DEAD1;
    array->magic2 = SQ_META_DATA_ARRAY_DEAD2;
    mem_free(array->buffer);
    array_destroy(array->records);
    mem_free(array);
}

void sq_meta_data_array_clear(sq_meta_data_array_t *array) {
    sq_meta_data_array_check(array);
    array_clear(array->records);
    array->used = 0;
}

void sq_meta_data_array_reserve(sq_meta_data_array_t *array, uwide count, uint64_t bytes) {
    sq_meta_data_array_check(array);
    if (count > array_get_min_capacity(array->records))
        array_set_min_capacity(array->records, count);
    grow(array, bytes);
}

void sq_meta_data_array_add(sq_meta_data_array_t *array, const sq_meta_data_t *record) {
    sq_meta_data_array_check(array);
    TL_ASSERT(record != nullptr, "NULL meta data record.");
    // The source bytes must lie outside this array's buffer, since growing may move that buffer
    // before they are copied.
    grow(array, array->used + record->length);
    sq_meta_data_t copy = *record;
    copy.data = array->buffer + array->used;
    if (record->length != 0)
        memcpy(array->buffer + array->used, record->data, record->length);
    array->used += record->length;
    array_append(array->records, &copy);
}

const sq_meta_data_t *sq_meta_data_array_get(const sq_meta_data_array_t *array, uwide index) {
    sq_meta_data_array_check(array);
    if (index >= array_get_length(array->records)) {
        TL_FAIL("Meta data index out of range.");
        return nullptr;
    }
    return record_at(array, index);
}

uwide sq_meta_data_array_get_count(const sq_meta_data_array_t *array) {
    sq_meta_data_array_check(array);
    return array_get_length(array->records);
}

// With offsets 10, 30 and 50 held and a chunklet of 30 and 60, the new 30 drops 50 and the old 30,
// then 30 and 60 are appended. On a bad record the drops and appends made so far remain.
errstack_t *sq_meta_data_array_load(sq_meta_data_array_t *array, const void *bytes, uwide count) {
    sq_meta_data_array_check(array);
    grow(array, array->used + count);
    const auto *in = static_cast<const uint8_t *>(bytes);
    uwide at = 0;
    bool first = true;
    uint64_t previous = 0;
    while (at < count) {
        sq_meta_data_t record{};
        if (!sq_meta_data_deserialise(&record, in + at, count - at))
            return es_create(6, "Failed to deserialise metadata chunklet.");
        // The first record is compared with what was held before the call; a later one only when
        // its offset does not rise, since a rising offset lies above everything held.
        if (first || record.offset <= previous) {
            // A record met again: drop what the array holds from its offset on.
            while (array_get_length(array->records) > 0) {
                const auto *last = static_cast<const sq_meta_data_t *>(array_last(array->records));
                if (last->offset < record.offset)
                    break;
                // Data lies in record order, so the last record's bytes are the tail of the used
                // part and lowering the count releases them.
                array->used -= last->length;
                array_remove(array->records, array_get_length(array->records) - 1);
            }
        }
        // Room was made for the whole chunklet and drops only give bytes back.
        sq_meta_data_array_add(array, &record);
        previous = record.offset;
        first = false;
        at += SQ_META_DATA_HEADER_SIZE + record.length;
    }
    return nullptr;
}

// Records over 10-20, 30-40 and 50-60 with the range [15, 35): the first two give 5 bytes each and
// the third ends the walk, so first is 0, count 2 and bytes 10. The index in first counts from the
// array's beginning, not from start.
void sq_meta_data_array_find_range(const sq_meta_data_array_t *array, uwide start, uint64_t offset, uint64_t length,
                                   uwide *first, uwide *count, uint64_t *bytes) {
    sq_meta_data_array_check(array);
    *first = 0;
    *count = 0;
    *bytes = 0;
    const uwide n = array_get_length(array->records);
    uwide i = start;
    while (i < n && record_at(array, i)->offset + record_at(array, i)->length <= offset)
        ++i;
    const uwide found = i;
    uint64_t inside = 0;
    for (; i < n; ++i) {
        const sq_meta_data_t *record = record_at(array, i);
        if (record->offset >= offset + length)
            break;
        uint64_t from = 0;
        uint64_t to = 0;
        overlap(record, offset, length, &from, &to);
        inside += to - from;
    }
    if (i == found)
        return;
    *first = found;
    *count = i - found;
    *bytes = inside;
}

uint64_t sq_meta_data_array_bytes_in_range(const sq_meta_data_array_t *array, uint64_t offset, uint64_t length) {
    sq_meta_data_array_check(array);
    uint64_t total = 0;
    const uwide n = array_get_length(array->records);
    for (uwide i = 0; i < n; ++i) {
        const sq_meta_data_t *record = record_at(array, i);
        if (record->offset + record->length <= offset || record->offset >= offset + length)
            continue;
        uint64_t from = 0;
        uint64_t to = 0;
        overlap(record, offset, length, &from, &to);
        total += to - from;
    }
    return total;
}

// A record that straddles the offset stays whole: discarding before 25 with records over 10-20 and
// 22-30 drops only the first, and cut is 10.
void sq_meta_data_array_discard_before(sq_meta_data_array_t *array, uint64_t offset) {
    sq_meta_data_array_check(array);
    const uwide n = array_get_length(array->records);
    uwide drop = 0;
    uint64_t cut = 0;
    while (drop < n && record_at(array, drop)->offset + record_at(array, drop)->length <= offset) {
        cut += record_at(array, drop)->length;
        ++drop;
    }
    if (drop == 0)
        return;
    array_remove_range(array->records, 0, drop);
    memmove(array->buffer, array->buffer + cut, array->used - cut);
    array->used -= cut;
    // The remaining records follow their bytes down by cut. This must come before the resize,
    // which recomputes pointers from their distance to the buffer's start.
    for (uwide i = 0; i < n - drop; ++i) {
        sq_meta_data_t *record = record_at(array, i);
        TL_ASSERT(record->data >= array->buffer + cut, "Pointer error.");
        record->data -= cut;
    }
    if (array->capacity > kKeepCapacity)
        resize_buffer(array, std::max(array->used, kKeepCapacity));
}

// Copies the gaps between records, then the tail. For input at offset 100 of length 50 and a
// record at 110 of length 20, 10 bytes are copied, 20 skipped and 20 copied, giving an output
// length of 30. A failed check leaves the output length at 0, though some bytes may have been
// written.
void sq_meta_data_array_filter(const sq_meta_data_array_t *array, const void *input, uint64_t input_offset,
                               uint64_t input_length, void *output, uint64_t output_capacity,
                               uint64_t *output_length) {
    sq_meta_data_array_check(array);
    *output_length = 0;
    if (output_capacity < input_length) {
        TL_FAIL("Filter buffer too small.");
        return;
    }
    const auto *in = static_cast<const uint8_t *>(input);
    auto *out = static_cast<uint8_t *>(output);
    const uwide n = array_get_length(array->records);
    uint64_t position = 0;  // input bytes consumed
    uint64_t written = 0;
    for (uwide i = 0; i < n; ++i) {
        const sq_meta_data_t *record = record_at(array, i);
        // Catches a record that starts before the input as well as one that overlaps its
        // predecessor, and keeps the subtraction below from wrapping.
        if (record->offset < input_offset + position) {
            TL_FAIL("Unexpected meta-data offset.");
            return;
        }
        const uint64_t at = record->offset - input_offset;
        if (at > input_length || record->length > input_length - at) {
            TL_FAIL("Miscalculation.");
            return;
        }
        memcpy(out + written, in + position, at - position);
        written += at - position;
        position = at + record->length;
    }
    memcpy(out + written, in + position, input_length - position);
    written += input_length - position;
    TL_ASSERT(written <= input_length, "Filtering increased length!");
    *output_length = written;
}

// Example: range [100, 120), records at 104 (3 bytes) and 110 (4 bytes), so 13 filtered bytes
// stand at the front, d is 7 and e is 20. The second record moves 6 bytes from 7 to 14 and is
// copied to 10; then d is 3 and e is 10. The first moves 3 bytes from 4 to 7 and is copied to 4.
// The 4 bytes in front never move.
errstack_t *sq_meta_data_array_merge(const sq_meta_data_array_t *array, uwide start, void *buffer, uint64_t offset,
                                     uint64_t length) {
    sq_meta_data_array_check(array);
    uwide first = 0;
    uwide count = 0;
    uint64_t bytes = 0;
    sq_meta_data_array_find_range(array, start, offset, length, &first, &count, &bytes);
    if (count == 0)
        return nullptr;
    if (first + count > array_get_length(array->records)) {
        TL_FAIL("Meta data count too high.");
        return nullptr;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t d = bytes;   // record bytes not yet placed
    uint64_t e = length;  // end of the space still free
    // From the back, so that every filtered byte moves once and never over bytes
    // not yet moved.
    for (uwide k = first + count; k-- > first;) {
        const sq_meta_data_t *record = record_at(array, k);
        uint64_t from = 0;
        uint64_t to = 0;
        overlap(record, offset, length, &from, &to);
        // Damaged META_DATA chunklets on disk can hold records that overlap: errors,
        // not assertions.
        if (record->offset + record->length <= offset + length) {
            // Filtered bytes follow only a record that ends within the range. With d record bytes
            // still missing in front of them, they stand d places too low.
            const uint64_t p = to;
            if (p > e)
                return es_create(6, "End before start.");
            // The move's source, out + p - d, would lie before the buffer.
            if (p < d)
                return es_create(6, "Insert length.");
            if (e > length)
                return es_create(6, "Overwrite [1].");
            memmove(out + p, out + p - d, e - p);
        }
        if (to > length)
            return es_create(6, "Overwrite [2].");
        // A record that starts before the range gives only its later part: at 95 with a range from
        // 100, the copy begins 5 bytes into its data.
        memcpy(out + from, record->data + (offset + from - record->offset), to - from);
        e = from;
        d -= to - from;
    }
    return nullptr;
}
