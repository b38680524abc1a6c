// Paged array for very large element counts: elements live in fixed pages that
// never move, so an element pointer stays valid until shrinking frees its page.
//
// Element i lives in page i / elements per page. At least one page always exists;
// pages are zeroed when added. Broken preconditions are assertions of module
// "array2"; running out of memory is fatal. No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;

constexpr uint32_t ARRAY2_MAGIC1 = 0x807AA17B;
constexpr uint32_t ARRAY2_MAGIC2 = 0x830ECDAC;
constexpr uint32_t ARRAY2_DEAD1 = 0x7F855E84;
constexpr uint32_t ARRAY2_DEAD2 = 0x7CF13253;

struct array2_t {
    uint32_t magic1;
    array_t *pages;  // page pointers
    uwide elements_per_page;
    uwide element_size;
    uwide length;
    uwide capacity;  // pages * elements per page
    uint32_t magic2;
};

// Empty array with one zeroed page. The caller owns it (`array2_destroy`).
// Asserts "Elements per page is zero." and, when a page's byte size passes 64 bits,
// "Requested array size is too large.".
array2_t *array2_create(uwide element_size, uwide elements_per_page);
// Pointer to element i; i >= length asserts "Out of bounds (%llu >= %llu).".
void *array2_get(const array2_t *array, uwide i);
// Copies one element into i. Asserts "Data pointer is NULL." and "Out of bounds.".
void array2_set(array2_t *array, uwide i, const void *data);
// Appends a copy of `data`, adding a zeroed page when full. NULL asserts "NULL data.".
void array2_append(array2_t *array, const void *data);
uwide array2_get_length(const array2_t *array);
// Sets the length; pages become ceil(n / per page) (1 for 0): missing ones are added
// zeroed, surplus ones freed. Elements in pages that stay keep their bytes. A
// capacity whose byte size passes 64 bits asserts "Requested array size is too large.".
void array2_set_length(array2_t *array, uwide n);
// Page array plus capacity * element size plus the record.
uwide array2_memory_size(const array2_t *array);
// Frees every page and the record (dead magic words written first).
void array2_destroy(array2_t *array);
