/*
 * Implements an array split into equal-sized heap pages, with a separate growable array holding
 * the page pointers in index order. Reads and writes check the index against the length, then
 * divide it by the page size to find page and slot. Appending and lengthening add pages through
 * one helper that also raises the capacity, while shortening and destroying share another that
 * frees them. Growth can reallocate only the pointer array, so stored elements stay where they
 * are.
 */
#include "containers/array2.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "array2";

namespace {

// Cannot overflow, because `array2_create` has already checked this product.
uwide page_bytes(const array2_t *a) { return a->elements_per_page * a->element_size; }

char *page_at(const array2_t *a, uwide page) { return *static_cast<char **>(array_get(a->pages, page)); }

// Checks nothing itself, so callers must keep i below the capacity. With 4 elements per page,
// element 10 is slot 2 of page 2.
char *element_at(const array2_t *a, uwide i) {
    return page_at(a, i / a->elements_per_page) + (i % a->elements_per_page) * a->element_size;
}

// a * b; false, after the assertion, when the product passes 64 bits.
bool size_product(uwide a, uwide b, uwide *product) {
    if (!__builtin_mul_overflow(a, b, product))
        return true;
    TL_FAIL("Requested array size is too large.");
    return false;
}

void add_page(array2_t *a) {
    void *page = mem_alloc(page_bytes(a));
    memset(page, 0, page_bytes(a));
    // The array copies its element from the given address, so it gets the address of the pointer,
    // not the page.
    array_append(a->pages, &page);
    a->capacity += a->elements_per_page;
}

// Frees the pages from index `first` to the end; the page array keeps their entries.
void free_pages_from(const array2_t *a, uwide first) {
    uwide pages = array_get_length(a->pages);
    for (uwide p = first; p < pages; ++p)
        mem_free(page_at(a, p));
}

}  // namespace

array2_t *array2_create(uwide element_size, uwide elements_per_page) {
    // Element positions are divided by the page size.
    if (elements_per_page == 0) {
        TL_FAIL("Elements per page is zero.");
        return nullptr;
    }
    // Only the overflow test matters here; it runs before any allocation, so a failure leaves
    // nothing to free.
    uwide bytes = 0;
    if (!size_product(element_size, elements_per_page, &bytes))
        return nullptr;
    auto *a = static_cast<array2_t *>(mem_alloc(sizeof(array2_t)));
    a->magic1 = ARRAY2_MAGIC1;
    a->pages = array_create(sizeof(void *));
    a->elements_per_page = elements_per_page;
    a->element_size = element_size;
    a->length = 0;
    a->capacity = 0;
    a->magic2 = ARRAY2_MAGIC2;
    // Comes last because it reads the sizes and the page array and adds to the capacity.
    add_page(a);
    return a;
}

void *array2_get(const array2_t *array, uwide i) {
    if (i >= array->length) {
        TL_FAIL("Out of bounds (%llu >= %llu).", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(array->length));
        return nullptr;
    }
    return element_at(array, i);
}

void array2_set(array2_t *array, uwide i, const void *data) {
    if (data == nullptr) {
        TL_FAIL("Data pointer is NULL.");
        return;
    }
    if (i >= array->length) {
        TL_FAIL("Out of bounds.");
        return;
    }
    memmove(element_at(array, i), data, array->element_size);
}

void array2_append(array2_t *array, const void *data) {
    if (data == nullptr) {
        TL_FAIL("NULL data.");
        return;
    }
    // Pages never move, so `data` stays valid even when it is one of our elements.
    if (array->length == array->capacity)
        add_page(array);
    ++array->length;
    memmove(element_at(array, array->length - 1), data, array->element_size);
}

uwide array2_get_length(const array2_t *array) { return array->length; }

void array2_set_length(array2_t *array, uwide n) {
    uwide per_page = array->elements_per_page;
    // Rounds up without adding to n, which could wrap near the maximum. For n = 9 and 4 per page,
    // 2 + 1 = 3 pages.
    uwide pages = n / per_page + (n % per_page != 0 ? 1 : 0);
    if (pages == 0)
        pages = 1;
    uwide capacity = 0;
    uwide bytes = 0;
    // Both products are tested before any page changes, so a failure leaves the array as it was.
    if (!size_product(pages, per_page, &capacity) || !size_product(capacity, array->element_size, &bytes))
        return;
    uwide have = array_get_length(array->pages);
    for (; have < pages; ++have)
        add_page(array);
    if (have > pages) {
        // Pages go first, since their pointers are read from the entries removed next.
        free_pages_from(array, pages);
        array_remove_range(array->pages, pages, have - pages);
    }
    array->capacity = capacity;
    array->length = n;
}

uwide array2_memory_size(const array2_t *array) {
    return array_memory_size(array->pages) + array->capacity * array->element_size + sizeof(array2_t);
}

void array2_destroy(array2_t *array) {
    if (array == nullptr)
        return;
    // Must precede destroying the page array, which holds the only pointers to the pages.
    free_pages_from(array, 0);
    array_destroy(array->pages);
    array->pages = nullptr;
    array->elements_per_page = 0;
    array->element_size = 0;
    array->length = 0;
    array->capacity = 0;
    array->magic1 = ARRAY2_DEAD1;
    array->magic2 = ARRAY2_DEAD2;
    mem_free(array);
}
