// Growable array of fixed-size elements: the library's general sequence type.
//
// Elements are held by value; the array never owns what they point to. Growing
// doubles the capacity, removing halves it again (see `array_resize`), and the
// capacity never drops below the minimum capacity (at least 1). Elements that
// become part of the array by growing its length read as zero bytes.
//
// No operation returns an error: a broken precondition is an assertion of module
// "array", and running out of memory is fatal except in the `try` forms. The array
// has no lock; a caller that shares one between threads guards it. Element pointers
// stay valid until the next operation that changes the length or the capacity.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t ARRAY_MAGIC1 = 0xB3B8435F;
constexpr uint32_t ARRAY_MAGIC2 = 0xB753085A;
constexpr uint32_t ARRAY_DEAD1 = 0x4C47BCA0;
constexpr uint32_t ARRAY_DEAD2 = 0x48ACF7A5;

struct array_t {
    uint32_t magic1;
    void *data;  // capacity * element_size bytes
    uwide element_size;
    uwide length;
    uwide capacity;
    uwide min_capacity;  // >= 1; the storage never shrinks below it
    uint32_t magic2;
};

struct tl_random_t;

// Returns negative, zero or positive as `a` orders before, with or after `b`.
typedef int (*array_compare_t)(const void *a, const void *b);

// Empty array: capacity 1, minimum capacity 1. The caller owns it (`array_destroy`).
array_t *array_create(uwide element_size);
// Array of n zeroed elements; capacity max(n, 1), minimum capacity 1.
array_t *array_create_length(uwide element_size, uwide n);
// Empty array with capacity and minimum capacity m. m = 0 asserts
// "Minimum array length check.".
array_t *array_create_min_capacity(uwide element_size, uwide m);
// As `array_create_length`, but NULL (nothing left allocated) when memory runs out.
array_t *array_try_create_length(uwide element_size, uwide n);
// Empty array with the element size of `array`.
array_t *array_create_like(const array_t *array);
// New array of the `count` elements from `start`. Asserts "Out of bounds" when
// start + count exceeds the length, then "Out of bounds (%llu >= %llu)." when start
// is not below the length (so a slice at the very end asserts even for count 0).
array_t *array_slice(const array_t *array, uwide start, uwide count);
// Copy with the same element size, length, capacity and minimum capacity.
array_t *array_duplicate(const array_t *array);

// Makes `destination` a copy of `source` (storage, sizes, minimum capacity).
// Asserts "Source and destination must be different." for one array.
void array_copy(array_t *destination, const array_t *source);
// Appends the elements of `source` to `destination`; a destination too small gets
// exactly the new length as capacity. Asserts "Attempt to add an array to itself."
// and "Arrays have different element sizes".
void array_append_array(const array_t *source, array_t *destination);
// True when the element sizes, the lengths and the bytes of the elements are equal.
bool array_equal(const array_t *a, const array_t *b);

// Pointer to element i; i >= length asserts "Out of bounds (%llu >= %llu).".
void *array_get(const array_t *array, uwide i);
// First or last element; an empty array asserts "Array is empty.".
void *array_first(const array_t *array);
void *array_last(const array_t *array);
// Copies one element from `data` into element i. Asserts "Data pointer is NULL.",
// then "Out of bounds." when i >= length.
void array_set(array_t *array, uwide i, const void *data);

// Appends one element copied from `data`, or a zeroed one when `data` is NULL.
// `data` may point into the array itself.
void array_append(array_t *array, const void *data);
// As `array_append` (data must not be NULL), but a full array grows with a
// try-reallocation to twice its capacity; false, the array unchanged, when that fails.
bool array_try_append(array_t *array, const void *data);
// Appends `count` consecutive elements read from `data` (zeroed ones for NULL).
void array_append_many(array_t *array, const void *data, uwide count);
// Inserts a copy of `data` (not NULL) before element i; i may equal the length.
// Asserts "Data pointer is NULL." and "Out of bounds.".
void array_insert(array_t *array, uwide i, const void *data);
// Inserts n zeroed elements before element i; i > length asserts "Out of bounds.".
void array_insert_zeroed(array_t *array, uwide i, uwide n);
// Removes element i, or the n elements from i (n = 0 does nothing); elements behind
// move down and the storage may shrink. Asserts "Out of bounds." past the length.
void array_remove(array_t *array, uwide i);
void array_remove_range(array_t *array, uwide i, uwide n);
// Empties the array; the capacity drops to the minimum capacity.
void array_clear(array_t *array);

// Sets the length to n with the growth rule: the capacity doubles until it holds
// max(n, minimum capacity) and halves to the smallest capacity / 2^k above that
// target when the target is more than 1 and less than half the capacity. New
// elements are zeroed. A byte size past 64 bits asserts "Requested array size is too large.".
void array_resize(array_t *array, uwide n);
// Sets the length to n; the capacity becomes exactly max(n, minimum capacity).
void array_set_length(array_t *array, uwide n);
// Sets the minimum capacity (0 is taken as 1); a change makes the capacity exactly
// max(length, m).
void array_set_min_capacity(array_t *array, uwide m);

uwide array_get_length(const array_t *array);
uwide array_element_size(const array_t *array);
uwide array_get_min_capacity(const array_t *array);
// The storage; valid until the next change of length or capacity.
void *array_data(const array_t *array);

// Sorts the elements with `compare`; not stable.
void array_sort(array_t *array, array_compare_t compare);
// Finds the lowest index whose element gives compare(key, element) == 0; stores it
// in `index` (when given) and returns true, or returns false.
bool array_find(const array_t *array, const void *key, array_compare_t compare, uwide *index);
bool array_contains(const array_t *array, const void *key, array_compare_t compare);
// Shuffles with a generator seeded with 101, so equal lengths permute alike.
void array_shuffle(array_t *array);
// Shuffles with the caller's generator; fewer than 2 elements are left alone.
void array_shuffle_with(array_t *array, tl_random_t *random);

// Capacity * element size plus the record.
uwide array_memory_size(const array_t *array);
// Frees storage and record; the record's magic words become the dead pair first.
void array_destroy(array_t *array);
// Performs no test at any strength: array operations do not verify the record.
void array_check(const array_t *array, uint32_t check_strength);
