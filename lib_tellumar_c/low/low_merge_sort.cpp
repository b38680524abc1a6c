/*
 * Sorts top down: sort_run sorts both halves in place, merges them into a buffer and copies the
 * result back over the run. One buffer serves the whole recursion, because a call writes to it
 * only after its recursive calls have returned.
 */
#include "low/low_merge_sort.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "low/low_merge_sort";

namespace {

struct sort_t {
    uwide size;
    low_merge_sort_compare_t compare;
    char *buffer;  // room for the whole array
};

void sort_run(const sort_t &sort, char *run, uwide n) {
    uwide h = n / 2;
    // For n = 3, h is 1, so the left half is already sorted and only the right half of 2 recurses.
    if (n > 3)
        sort_run(sort, run, h);
    if (n - h > 1)
        sort_run(sort, run + h * sort.size, n - h);

    const char *left = run;
    const char *left_end = run + h * sort.size;
    const char *right = left_end;
    const char *right_end = run + n * sort.size;
    char *out = sort.buffer;
    while (left < left_end && right < right_end) {
        // Taking the right head only when it is strictly smaller keeps the sort stable.
        const char **from = sort.compare(left, right) > 0 ? &right : &left;
        memcpy(out, *from, sort.size);
        *from += sort.size;
        out += sort.size;
    }
    // One side is used up here, so one of the two copies moves zero bytes.
    memcpy(out, left, static_cast<size_t>(left_end - left));
    out += left_end - left;
    memcpy(out, right, static_cast<size_t>(right_end - right));
    memcpy(run, sort.buffer, n * sort.size);
}

}  // namespace

void low_merge_sort(void *base, uwide count, uwide element_size, low_merge_sort_compare_t compare) {
    if (count < 2 || element_size == 0)
        return;
    // Dividing keeps the check itself from overflowing, which the product could.
    TL_ASSERT(count <= UWIDE_MAX / element_size, "Sort buffer size overflows.");
    sort_t sort{element_size, compare, static_cast<char *>(mem_alloc(count * element_size))};
    sort_run(sort, static_cast<char *>(base), count);
    mem_free(sort.buffer);
}
