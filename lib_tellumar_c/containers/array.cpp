/*
 * Implements a growable array of equally sized elements kept as raw bytes in one contiguous
 * storage block. Length counts the elements in use, while capacity tells how many the storage can
 * hold and has a per-array minimum. Appending, inserting and removing change the length through
 * array_resize, which moves capacity in powers of two, whereas array_set_length fits the storage
 * exactly. Both zero newly exposed elements and may move the storage, so element pointers handed
 * out earlier must not be used after a length change. Refused operations raise an assertion and
 * then return, and nothing here locks.
 */
#include "containers/array.h"

#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_random.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "array";

namespace {

constexpr uint64_t kShuffleSeed = 101;

char *bytes(const array_t *a) { return static_cast<char *>(a->data); }
// Makes no bounds check; callers test the index first. An index equal to the length is used for
// moves of zero elements and for appending.
char *slot(const array_t *a, uwide i) { return bytes(a) + i * a->element_size; }

// False when count elements of `size` bytes do not fit in 64 bits.
bool size_fits(uwide size, uwide count, uwide *total) { return !__builtin_mul_overflow(size, count, total); }

// Byte size of `count` elements; an overflow is an assertion and gives false.
bool storage_size(uwide size, uwide count, uwide *total) {
    if (size_fits(size, count, total))
        return true;
    TL_FAIL("Requested array size is too large.");
    return false;
}

// a + b; an overflow is an assertion and gives false.
bool length_sum(uwide a, uwide b, uwide *total) {
    if (!__builtin_add_overflow(a, b, total))
        return true;
    TL_FAIL("Requested array size is too large.");
    return false;
}

// Compares integers because ordering pointers into unrelated objects is not defined. It tests
// against capacity, not length: with 4 elements of 8 bytes, offsets 0 to 31 count as inside. The
// subtraction cannot wrap once `at >= base` holds.
bool inside_storage(const array_t *a, const void *p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(a->data);
    return at >= base && at - base < a->capacity * a->element_size;
}

// A caller's element may live in the array itself, and a reallocation would leave
// its pointer dangling: remember it as an offset and find it again afterwards.
class Source {
public:
    // Has to be constructed before the storage is reallocated, since both the inside test and the
    // offset use the array's current data pointer.
    Source(const array_t *a, const void *data)
        : array_(a), data_(data), inside_(data != nullptr && inside_storage(a, data)),
          offset_(inside_ ? static_cast<const char *>(data) - bytes(a) : 0) {}
    // Element k of the caller's data, or NULL when the caller gave none.
    const char *get(uwide k = 0) const {
        if (data_ == nullptr)
            return nullptr;
        // Worked out anew on each call from the array's present data pointer, so one Source stays
        // usable across several reallocations.
        const char *base = inside_ ? bytes(array_) + offset_ : static_cast<const char *>(data_);
        return base + k * array_->element_size;
    }

private:
    // Members are initialised in declaration order, and offset_ depends on inside_, so this order
    // must be kept.
    const array_t *array_;
    const void *data_;
    bool inside_;
    ptrdiff_t offset_;
};

array_t *new_record(uwide element_size, uwide capacity, uwide min_capacity) {
    uwide total = 0;
    // The size is checked before anything is allocated, so a refused request leaves nothing to
    // free.
    if (!storage_size(element_size, capacity, &total))
        return nullptr;
    auto *a = static_cast<array_t *>(mem_alloc(sizeof(array_t)));
    a->magic1 = ARRAY_MAGIC1;
    a->data = mem_alloc(total);
    // The whole capacity is cleared, not just the elements in use, which lets array_create_length
    // set the length afterwards without touching the elements.
    memset(a->data, 0, total);
    a->element_size = element_size;
    a->length = 0;
    a->capacity = capacity;
    a->min_capacity = min_capacity;
    a->magic2 = ARRAY_MAGIC2;
    return a;
}

// The checks shared by several operations: each is false after its assertion.
bool has_data(const void *data) {
    if (data != nullptr)
        return true;
    TL_FAIL("Data pointer is NULL.");
    return false;
}

bool index_inside(uwide i, uwide length) {
    if (i < length)
        return true;
    TL_FAIL("Out of bounds (%llu >= %llu).", static_cast<unsigned long long>(i),
            static_cast<unsigned long long>(length));
    return false;
}

bool in_bounds(bool inside) {
    if (inside)
        return true;
    TL_FAIL("Out of bounds.");
    return false;
}

bool not_empty(const array_t *a) {
    if (a->length != 0)
        return true;
    TL_FAIL("Array is empty.");
    return false;
}

// Reallocates the storage for `capacity` elements (fatal when memory runs out);
// false, after the assertion, when its byte size overflows.
bool grow_storage(array_t *a, uwide capacity) {
    uwide total = 0;
    if (!storage_size(a->element_size, capacity, &total))
        return false;
    // The added bytes are not cleared here; each caller zeroes or overwrites the elements it
    // exposes.
    mem_realloc(&a->data, total);
    a->capacity = capacity;
    return true;
}

void zero_range(array_t *a, uwide from, uwide to) {
    if (to > from)
        memset(slot(a, from), 0, (to - from) * a->element_size);
}

// Shrinks when the allocator agrees; otherwise the larger storage stays.
void try_shrink(array_t *a, uwide capacity) {
    // Capacity changes only on success, so it keeps matching the real storage. The product cannot
    // overflow, as callers pass less than the current capacity.
    if (mem_try_realloc(&a->data, capacity * a->element_size))
        a->capacity = capacity;
}

// Grows the length by one (`array_resize`) and copies element k of `source` into
// the new last element, read after the storage moved; no data leaves it zero.
void append_one(array_t *a, const Source &source, uwide k) {
    uwide i = a->length;
    uwide length = 0;
    if (!length_sum(i, 1, &length))
        return;
    array_resize(a, length);
    const char *from = source.get(k);
    // A resize that was refused leaves the length as it was; the comparison then prevents a write
    // behind the last element.
    if (from != nullptr && a->length == length)
        memcpy(slot(a, i), from, a->element_size);
}

}  // namespace

array_t *array_create(uwide element_size) { return new_record(element_size, 1, 1); }

array_t *array_create_length(uwide element_size, uwide n) {
    // A length of 0 still gets storage for one element, because the doubling in array_resize could
    // never leave a capacity of 0.
    array_t *a = new_record(element_size, n > 1 ? n : 1, 1);
    if (a != nullptr)
        a->length = n;
    return a;
}

array_t *array_create_min_capacity(uwide element_size, uwide m) {
    if (m == 0) {
        TL_FAIL("Minimum array length check.");
        return nullptr;
    }
    return new_record(element_size, m, m);
}

array_t *array_try_create_length(uwide element_size, uwide n) {
    uwide capacity = n > 1 ? n : 1;
    uwide total = 0;
    // An oversized request returns NULL without an assertion, unlike array_create_length, so
    // callers can pass sizes they have not checked.
    if (!size_fits(element_size, capacity, &total))
        return nullptr;
    auto *a = static_cast<array_t *>(mem_try_alloc(sizeof(array_t)));
    if (a == nullptr)
        return nullptr;
    a->data = mem_try_alloc(total);
    if (a->data == nullptr) {
        // The record was already obtained, so it has to be given back when only the storage
        // allocation fails.
        mem_free(a);
        return nullptr;
    }
    memset(a->data, 0, total);
    a->magic1 = ARRAY_MAGIC1;
    a->element_size = element_size;
    a->length = n;
    a->capacity = capacity;
    a->min_capacity = 1;
    a->magic2 = ARRAY_MAGIC2;
    return a;
}

// Takes over the element size only; contents, length and minimum capacity are not carried across.
array_t *array_create_like(const array_t *array) { return array_create(array->element_size); }

array_t *array_slice(const array_t *array, uwide start, uwide count) {
    // Comparing against `length - start` avoids computing `start + count`, which could wrap round
    // and pass the test.
    if (start > array->length || count > array->length - start) {
        TL_FAIL("Out of bounds");
        return nullptr;
    }
    // Also refuses a start equal to the length. With length 5, start 3 and count 2 pass, while
    // start 5 asserts even for count 0.
    if (!index_inside(start, array->length))
        return nullptr;
    array_t *a = array_create_length(array->element_size, count);
    memcpy(a->data, slot(array, start), count * array->element_size);
    return a;
}

// Keeps the capacity and minimum capacity as well, unlike array_slice. The copy is bytewise, so
// pointers held in elements are shared by both arrays.
array_t *array_duplicate(const array_t *array) {
    array_t *a = new_record(array->element_size, array->capacity, array->min_capacity);
    memcpy(a->data, array->data, array->capacity * array->element_size);
    a->length = array->length;
    return a;
}

// The destination takes on the element size, capacity and minimum of the source, and its former
// elements are overwritten without any per-element cleanup.
void array_copy(array_t *destination, const array_t *source) {
    if (destination == source) {
        TL_FAIL("Source and destination must be different.");
        return;
    }
    uwide total = source->capacity * source->element_size;
    mem_realloc(&destination->data, total);
    memcpy(destination->data, source->data, total);
    destination->element_size = source->element_size;
    destination->length = source->length;
    destination->capacity = source->capacity;
    destination->min_capacity = source->min_capacity;
}

void array_append_array(const array_t *source, array_t *destination) {
    if (source == destination) {
        TL_FAIL("Attempt to add an array to itself.");
        return;
    }
    if (source->element_size != destination->element_size) {
        TL_FAIL("Arrays have different element sizes");
        return;
    }
    uwide old_length = destination->length;
    uwide length = 0;
    if (!length_sum(old_length, source->length, &length))
        return;
    // Grows to exactly the needed length, without doubling: 3 elements in a capacity of 4 plus 4
    // more give a capacity of 7.
    if (length > destination->capacity && !grow_storage(destination, length))
        return;
    memcpy(slot(destination, old_length), source->data, source->length * source->element_size);
    destination->length = length;
}

// Elements are compared as raw bytes, so padding inside them counts and pointers match by address.
// Capacities may differ.
bool array_equal(const array_t *a, const array_t *b) {
    return a->element_size == b->element_size && a->length == b->length &&
           memcmp(a->data, b->data, a->length * a->element_size) == 0;
}

void *array_get(const array_t *array, uwide i) { return index_inside(i, array->length) ? slot(array, i) : nullptr; }

void *array_first(const array_t *array) { return not_empty(array) ? slot(array, 0) : nullptr; }

void *array_last(const array_t *array) { return not_empty(array) ? slot(array, array->length - 1) : nullptr; }

void array_set(array_t *array, uwide i, const void *data) {
    if (!has_data(data) || !in_bounds(i < array->length))
        return;
    memmove(slot(array, i), data, array->element_size);  // data may be the element itself
}

// The Source is built before append_one resizes, so `data` may point into this array. NULL data
// appends a zeroed element.
void array_append(array_t *array, const void *data) { append_one(array, Source(array, data), 0); }

// Makes room with the allocator that may fail, so the array_append at the end finds enough
// capacity and does not have to grow. When it returns false the array is unchanged.
bool array_try_append(array_t *array, const void *data) {
    if (!has_data(data))
        return false;
    if (array->length >= array->capacity) {
        Source source(array, data);
        uwide capacity = 0;
        uwide total = 0;
        if (__builtin_mul_overflow(array->capacity, 2, &capacity) ||
            !size_fits(array->element_size, capacity, &total) || !mem_try_realloc(&array->data, total))
            return false;
        array->capacity = capacity;
        // The storage may have moved, so an element taken from this array must be located again
        // before it is passed on.
        data = source.get();
    }
    array_append(array, data);
    return true;
}

void array_append_many(array_t *array, const void *data, uwide count) {
    Source source(array, data);
    // Each round may reallocate; the shared Source finds element k again every time. With NULL
    // data this appends `count` zeroed elements.
    for (uwide k = 0; k < count; ++k)
        append_one(array, source, k);
}

void array_insert(array_t *array, uwide i, const void *data) {
    // Checked before growing, so a refused insert leaves the array as it was.
    if (!has_data(data) || !in_bounds(i <= array->length))
        return;
    // The element may live in the array and move with the elements behind i:
    // take a private copy first.
    void *copy = nullptr;
    if (inside_storage(array, data)) {
        copy = mem_alloc(array->element_size);
        memcpy(copy, data, array->element_size);
        data = copy;
    }
    uwide old_length = array->length;
    uwide length = 0;
    if (length_sum(old_length, 1, &length)) {
        array_resize(array, length);
        if (array->length == length) {
            // Regions overlap, hence memmove. Inserting at 1 into 4 elements moves elements 1 to 3
            // into slots 2 to 4; inserting at the end moves nothing.
            memmove(slot(array, i + 1), slot(array, i), (old_length - i) * array->element_size);
            memcpy(slot(array, i), data, array->element_size);
        }
    }
    mem_free(copy);
}

void array_insert_zeroed(array_t *array, uwide i, uwide n) {
    if (!in_bounds(i <= array->length))
        return;
    uwide old_length = array->length;
    uwide length = 0;
    if (!length_sum(old_length, n, &length))
        return;
    array_resize(array, length);
    if (n == 0 || array->length != length)
        return;
    memmove(slot(array, i + n), slot(array, i), (old_length - i) * array->element_size);
    // The resize zeroed only the new tail, and the move leaves old values in the gap. For length
    // 3, i 1 and n 2, elements 1 and 2 go to slots 3 and 4, and slots 1 and 2 are cleared here.
    zero_range(array, i, i + n);
}

void array_remove(array_t *array, uwide i) { array_remove_range(array, i, 1); }

void array_remove_range(array_t *array, uwide i, uwide n) {
    // Returns before the bounds check, so removing nothing is accepted for any index.
    if (n == 0)
        return;
    if (!in_bounds(i <= array->length && n <= array->length - i))
        return;
    uwide length = array->length;
    // With length 6, i 1 and n 2, elements 3 to 5 move to slots 1 to 3, slots 4 and 5 are zeroed
    // and the length becomes 4. The zeroing must precede the resize, which may release those
    // slots.
    memmove(slot(array, i), slot(array, i + n), (length - i - n) * array->element_size);
    zero_range(array, length - n, length);
    array_resize(array, length - n);
}

// Also tries to reduce the storage to the minimum capacity, so it is not a way to keep room for
// refilling.
void array_clear(array_t *array) { array_set_length(array, 0); }

void array_resize(array_t *array, uwide n) {
    uwide target = n > array->min_capacity ? n : array->min_capacity;
    uwide old_length = array->length;
    if (array->capacity < target) {
        uwide capacity = array->capacity;
        // Doubling keeps repeated appends cheap: capacity 4 with a target of 9 goes to 8, then 16.
        // The test against half the maximum stops the product from wrapping, and each refusal
        // returns with the old length, which callers compare.
        while (capacity < target) {
            if (capacity > UWIDE_MAX / 2) {
                TL_FAIL("Requested array size is too large.");
                return;
            }
            capacity *= 2;
        }
        if (!grow_storage(array, capacity))
            return;
    } else if (target > 1 && target < array->capacity / 2) {
        uwide capacity = array->capacity;
        // Halves only while the half still exceeds the target: capacity 64 with a target of 10
        // ends at 16. The spare room avoids reallocating when the length moves back and forth, and
        // a target of 1 keeps the storage as it is.
        while (capacity / 2 > target)
            capacity /= 2;
        try_shrink(array, capacity);
    }
    array->length = n;
    // Slots behind the old length can hold removed elements or uninitialised bytes from a
    // reallocation, so they are cleared as they come into use.
    if (n > old_length)
        zero_range(array, old_length, n);
}

// Fits exactly where array_resize leaves slack: from capacity 16 with a minimum of 1, a length of
// 5 asks for storage for 5 elements here, but for 8 there.
void array_set_length(array_t *array, uwide n) {
    uwide capacity = n > array->min_capacity ? n : array->min_capacity;
    uwide old_length = array->length;
    if (capacity > array->capacity) {
        if (!grow_storage(array, capacity))
            return;
    } else if (capacity < array->capacity) {
        try_shrink(array, capacity);
    }
    array->length = n;
    if (n > old_length)
        zero_range(array, old_length, n);
}

void array_set_min_capacity(array_t *array, uwide m) {
    if (m == 0)
        m = 1;
    if (m == array->min_capacity)
        return;
    // Stored first, because array_set_length reads it to refit the storage while the length stays
    // the same.
    array->min_capacity = m;
    array_set_length(array, array->length);
}

uwide array_get_length(const array_t *array) { return array->length; }
uwide array_element_size(const array_t *array) { return array->element_size; }
uwide array_get_min_capacity(const array_t *array) { return array->min_capacity; }
void *array_data(const array_t *array) { return array->data; }

void array_sort(array_t *array, array_compare_t compare) {
    // qsort gives no stable order for equal elements and moves them as raw bytes.
    if (array->length > 1)
        qsort(array->data, array->length, array->element_size, compare);
}

bool array_find(const array_t *array, const void *key, array_compare_t compare, uwide *index) {
    for (uwide i = 0; i < array->length; ++i) {
        // The key is always the first argument, so `compare` may take a key of another type than
        // the elements. The scan is linear and stops at the first match; without one `*index` is
        // not written.
        if (compare(key, slot(array, i)) == 0) {
            if (index != nullptr)
                *index = i;
            return true;
        }
    }
    return false;
}

bool array_contains(const array_t *array, const void *key, array_compare_t compare) {
    return array_find(array, key, compare, nullptr);
}

void array_shuffle(array_t *array) {
    tl_random_t random;
    tl_random_init(&random, kShuffleSeed);
    array_shuffle_with(array, &random);
    tl_random_fini(&random);
}

void array_shuffle_with(array_t *array, tl_random_t *random) {
    uwide length = array->length;
    if (length < 2)
        return;
    uwide size = array->element_size;
    void *temp = mem_alloc(size);
    for (uwide i = 0; i < length; ++i) {
        // The subtraction turns a draw from 1 to length into an index from 0.
        uwide j = tl_random_range(random, length) - 1;
        // Skipping equal indexes also keeps memcpy from being called with the same source and
        // destination.
        if (j == i)
            continue;
        memcpy(temp, slot(array, i), size);
        memcpy(slot(array, i), slot(array, j), size);
        memcpy(slot(array, j), temp, size);
    }
    mem_free(temp);
}

uwide array_memory_size(const array_t *array) { return array->capacity * array->element_size + sizeof(array_t); }

void array_destroy(array_t *array) {
    if (array == nullptr)
        return;
    // Frees the storage but nothing that elements may point to; the caller must release that
    // beforehand.
    mem_free(array->data);
    array->data = nullptr;
    array->magic1 = ARRAY_DEAD1;
    array->magic2 = ARRAY_DEAD2;
    array->element_size = 0;
    array->length = 0;
    array->capacity = 0;
    array->min_capacity = 0;
    mem_free(array);
}

void array_check(const array_t *, uint32_t) {}
