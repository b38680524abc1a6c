/*
 * Searches a haystack for a set of needles through one of four back ends: linear, Horspool, trie,
 * or trie with skips. Creation picks the back end, by a cost estimate if the caller leaves the
 * choice open, and stores its type beside an untyped pointer to it. Later calls switch on that
 * type to cast the pointer and pass the search on, so the two fields must always agree. Calls that
 * take a scanner check its magic numbers first, and the searches then check their range before the
 * back end runs. Destruction releases the back end before the scanner itself.
 */
#include "text/tl_scanner.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "text/tl_scanner_ahocorasick.h"
#include "text/tl_scanner_horspool.h"
#include "text/tl_scanner_linear.h"

static constexpr const char *AS_MODULE = "tl_scanner";

namespace {

// Builds the back end from scanner->needles and scanner->needle_count, so both must be set before
// the call. A type that cannot be built returns early, leaving scanner->type and scanner->backend
// as the caller initialised them.
void create_backend(tl_scanner_t *scanner, uint32_t type) {
    if (type == TL_SCANNER_CHOOSE)
        type = tl_scanner_choose_type(scanner->needles, scanner->needle_count);
    switch (type) {
    case TL_SCANNER_CHOOSE:
        TL_FAIL("None scanner type for creation.");
        return;
    case TL_SCANNER_LINEAR:
        scanner->backend = tl_scanner_linear_create(scanner->needles, scanner->needle_count);
        break;
    case TL_SCANNER_HORSPOOL:
        scanner->backend = tl_scanner_horspool_create(scanner->needles, scanner->needle_count);
        break;
    case TL_SCANNER_TRIE:
        scanner->backend = tl_scanner_ahocorasick_create(scanner->needles, scanner->needle_count);
        break;
    case TL_SCANNER_TRIE_SKIP:
        scanner->backend = tl_scanner_ahoskip_create(scanner->needles, scanner->needle_count);
        break;
    default:
        TL_FAIL("Unknown scanner type for creation.");
        return;
    }
    // Stored only after a back end was created, and with the resolved type rather than the
    // request, so the later switches cast the pointer to what it really is.
    scanner->type = type;
}

// Checks a haystack and its limit; false (after the assertion) when unusable.
bool usable(const block_t *haystack, uwide end, uwide start, const char *operation) {
    // An empty range (end equal to start) passes; each caller decides what that means.
    TL_ASSERT(end >= start, "%s: not enough bytes to search.", operation);
    TL_ASSERT(haystack != nullptr && end <= haystack->length, "%s: haystack shorter than the search end.", operation);
    // Repeats the asserted conditions so that the caller still gets false if an assertion returns.
    // The null test must come before the length is read.
    return end >= start && haystack != nullptr && end <= haystack->length;
}

// Orders by position, then by needle index: position 5 with needle 2 comes before position 7 with
// needle 0, but after position 5 with needle 0.
bool match_before(const tl_scanner_match_t &a, const tl_scanner_match_t &b) {
    return a.position != b.position ? a.position < b.position : a.needle < b.needle;
}

// The back end's first match in [start, end).
bool backend_find_one(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide start,
                      tl_scanner_match_t *match, const char *unknown) {
    // The casts below are valid only because create_backend set type and backend as a pair.
    switch (scanner->type) {
    case TL_SCANNER_LINEAR:
        return tl_scanner_linear_find_one(static_cast<const tl_scanner_linear_t *>(scanner->backend), haystack, end,
                                          start, match);
    case TL_SCANNER_HORSPOOL:
        return tl_scanner_horspool_find_one(static_cast<const tl_scanner_horspool_t *>(scanner->backend), haystack,
                                            end, start, match);
    case TL_SCANNER_TRIE:
        return tl_scanner_ahocorasick_find_one(static_cast<const tl_scanner_ahocorasick_t *>(scanner->backend),
                                               haystack, end, start, match);
    case TL_SCANNER_TRIE_SKIP:
        return tl_scanner_ahoskip_find_one(static_cast<const tl_scanner_ahoskip_t *>(scanner->backend), haystack,
                                           end, start, match);
    default:
        // The caller's text goes through "%s", so it is never read as a format string.
        TL_FAIL("%s", unknown);
        return false;
    }
}

}  // namespace

// Compares rough costs per haystack byte: the needle count for linear, the sum of 1/length for
// Horspool, 1 for the trie, and 1/shortest for the trie with skips. A later candidate wins only
// when strictly cheaper. Lengths 4 and 8 give a sum of 0.25 + 0.125 = 0.375, below 2, so Horspool
// leads; then 1/4 is below 0.375 and the trie with skips is chosen.
uint32_t tl_scanner_choose_type(const block_t *needles, uwide count) {
    // Single precision throughout, each term rounded before it is added.
    const float n = static_cast<float>(count);
    float sum = 0.0f;
    uwide shortest = UWIDE_MAX;
    for (uwide i = 0; i < count; i++) {
        const uwide length = needles[i].length;
        // An empty needle counts as 1, the same as a one-byte needle, which also avoids dividing
        // by zero.
        sum += length == 0 ? 1.0f : static_cast<float>(1.0 / static_cast<double>(length));
        shortest = std::min(shortest, length);
    }
    float c = n;
    uint32_t r = TL_SCANNER_LINEAR;
    // With one-byte needles only, the sum equals the count and linear stays.
    if (sum < n) {
        c = sum;
        r = TL_SCANNER_HORSPOOL;
    }
    // A single needle never gets a trie: length 4 gives Horspool (0.25 below 1), length 1 gives
    // linear.
    if (count == 1)
        return r;
    // Capping c at 1 matters for the next comparison: three needles of length 2 cost 1.5 by
    // Horspool, so the trie takes over at 1, and the skipping trie then beats it at 0.5. With two
    // one-byte needles, 1 is not below 1 and the plain trie remains.
    if (c > 1.0f) {
        c = 1.0f;
        r = TL_SCANNER_TRIE;
    }
    const float d = shortest == 0 ? 1.0f : 1.0f / static_cast<float>(shortest);
    if (d < c)
        r = TL_SCANNER_TRIE_SKIP;
    return r;
}

tl_scanner_t *tl_scanner_create(uint32_t type, const block_t *needles, uwide count) {
    TL_ASSERT(count != 0, "tl_scanner_create: No needles specified.");
    TL_ASSERT(needles != nullptr, "tl_scanner_create: NULL needles specified.");
    if (count == 0 || needles == nullptr)
        return nullptr;
    auto *scanner = static_cast<tl_scanner_t *>(mem_alloc(sizeof(tl_scanner_t)));
    scanner->magic1 = TL_SCANNER_MAGIC1;
    // Placeholder values until create_backend succeeds; a scanner whose back end could not be
    // built keeps this type and a null backend, and the searches then end in their unknown-type
    // branch.
    scanner->type = TL_SCANNER_CHOOSE;
    scanner->longest = 0;
    for (uwide i = 0; i < count; i++)
        scanner->longest = std::max(scanner->longest, needles[i].length);
    // Borrowed from the caller only while create_backend runs.
    scanner->needles = needles;
    scanner->needle_count = count;
    scanner->backend = nullptr;
    scanner->magic2 = TL_SCANNER_MAGIC2;
    create_backend(scanner, type);
    scanner->needles = nullptr;  // the back end holds its own copies
    return scanner;
}

tl_scanner_t *tl_scanner_create_auto(const block_t *needles, uwide count) {
    return tl_scanner_create(TL_SCANNER_CHOOSE, needles, count);
}

uint32_t tl_scanner_get_type(const tl_scanner_t *scanner) {
    tl_scanner_check(scanner, TL_CHECK_LIGHT);
    return scanner->type;
}

void tl_scanner_check(const tl_scanner_t *scanner, uint32_t check_strength) {
    (void)check_strength;
    // Returns before the magic numbers are read, since there is nothing to read them from.
    if (scanner == nullptr) {
        TL_FAIL("tl_scanner_check: Scanner is NULL.");
        return;
    }
    TL_ASSERT(scanner->magic1 == TL_SCANNER_MAGIC1, "tl_scanner_check: Scanner MAG1.");
    TL_ASSERT(scanner->magic2 == TL_SCANNER_MAGIC2, "tl_scanner_check: Scanner MAG2.");
}

void tl_scanner_destroy(tl_scanner_t *scanner) {
    tl_scanner_check(scanner, TL_CHECK_MEDIUM);
    switch (scanner->type) {
    case TL_SCANNER_LINEAR:
        tl_scanner_linear_destroy(static_cast<tl_scanner_linear_t *>(scanner->backend));
        break;
    case TL_SCANNER_HORSPOOL:
        tl_scanner_horspool_destroy(static_cast<tl_scanner_horspool_t *>(scanner->backend));
        break;
    case TL_SCANNER_TRIE:
        tl_scanner_ahocorasick_destroy(static_cast<tl_scanner_ahocorasick_t *>(scanner->backend));
        break;
    case TL_SCANNER_TRIE_SKIP:
        tl_scanner_ahoskip_destroy(static_cast<tl_scanner_ahoskip_t *>(scanner->backend));
        break;
    // No back end is released here, but the scanner's own memory still is, below.
    default:
        TL_FAIL("tl_scanner.scanner_destroy: Unknown scanner type.");
        break;
    }
    // Overwritten before the memory is released, so that a later check through a stale pointer can
    // fail while the old bytes are still there.
    scanner->magic1 = TL_SCANNER_DEAD1;
    scanner->magic2 = TL_SCANNER_DEAD2;
    mem_free(scanner);
}

bool tl_scanner_find_one(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide start,
                         tl_scanner_match_t *match) {
    tl_scanner_check(scanner, TL_CHECK_LIGHT);
    // An empty range is a plain "no match" and never reaches the back end, so not even an empty
    // needle is reported there.
    if (!usable(haystack, end, start, "tl_scanner_find_one") || end == start)
        return false;
    return backend_find_one(scanner, haystack, end, start, match, "tl_scanner_find_one: Unknown scanner type.");
}

bool tl_scanner_find_here(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide position,
                          tl_scanner_match_t *match) {
    tl_scanner_check(scanner, TL_CHECK_LIGHT);
    if (!usable(haystack, end, position, "tl_scanner_find_here"))
        return false;
    // Limits the search to the longest needle's length: position 10, end 100 and longest 4 search
    // [10, 14). Comparing end - position, which cannot wrap after the range check, keeps position
    // + longest from passing end or overflowing.
    const uwide cut = end - position < scanner->longest ? end : position + scanner->longest;
    return backend_find_one(scanner, haystack, cut, position, match, "tl_scanner_find_here: Unknown scanner type.");
}

bool tl_scanner_find_one_bytes(const tl_scanner_t *scanner, const uint8_t *data, uwide length, uwide start,
                               tl_scanner_match_t *match) {
    tl_scanner_check(scanner, TL_CHECK_LIGHT);
    TL_ASSERT(length >= start, "tl_scanner_find_one: not enough bytes to search.");
    if (length < start)
        return false;
    // Raw bytes go to separate back-end functions because there is no block whose length could be
    // checked; the caller vouches that data holds length bytes. An empty range is passed on as
    // well.
    switch (scanner->type) {
    case TL_SCANNER_LINEAR:
        return tl_scanner_linear_find_one_bytes(static_cast<const tl_scanner_linear_t *>(scanner->backend), data,
                                                length, start, match);
    case TL_SCANNER_HORSPOOL:
        return tl_scanner_horspool_find_one_bytes(static_cast<const tl_scanner_horspool_t *>(scanner->backend), data,
                                                  length, start, match);
    case TL_SCANNER_TRIE:
        return tl_scanner_ahocorasick_find_one_bytes(static_cast<const tl_scanner_ahocorasick_t *>(scanner->backend),
                                                     data, length, start, match);
    case TL_SCANNER_TRIE_SKIP:
        return tl_scanner_ahoskip_find_one_bytes(static_cast<const tl_scanner_ahoskip_t *>(scanner->backend), data,
                                                 length, start, match);
    default:
        TL_FAIL("tl_scanner_find_one: Unknown scanner type.");
        return false;
    }
}

array_t *tl_scanner_find_all(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide start) {
    tl_scanner_check(scanner, TL_CHECK_LIGHT);
    // Null means an unusable range or scanner type; an empty range still yields an array.
    if (!usable(haystack, end, start, "tl_scanner_find_one"))
        return nullptr;
    array_t *matches = array_create(sizeof(tl_scanner_match_t));
    switch (scanner->type) {
    case TL_SCANNER_LINEAR:
        tl_scanner_linear_find_all(static_cast<const tl_scanner_linear_t *>(scanner->backend), haystack, end, start,
                                   matches);
        break;
    case TL_SCANNER_HORSPOOL:
        tl_scanner_horspool_find_all(static_cast<const tl_scanner_horspool_t *>(scanner->backend), haystack, end,
                                     start, matches);
        break;
    case TL_SCANNER_TRIE:
        tl_scanner_ahocorasick_find_all(static_cast<const tl_scanner_ahocorasick_t *>(scanner->backend), haystack,
                                        end, start, matches);
        break;
    case TL_SCANNER_TRIE_SKIP:
        tl_scanner_ahoskip_find_all(static_cast<const tl_scanner_ahoskip_t *>(scanner->backend), haystack, end,
                                    start, matches);
        break;
    default:
        TL_FAIL("tl_scanner_find_all: Unknown scanner type.");
        // The array already exists at this point and would leak if it were not released before
        // returning null.
        array_destroy(matches);
        return nullptr;
    }
    return matches;
}

// Sorts only the records from index from onwards, so matches appended to an array can be ordered
// without moving the earlier ones. from must not exceed the array's length. Input already in order
// costs just one pass of comparisons.
void tl_scanner_sort_matches(array_t *matches, uwide from) {
    auto *first = static_cast<tl_scanner_match_t *>(array_data(matches)) + from;
    auto *last = static_cast<tl_scanner_match_t *>(array_data(matches)) + array_get_length(matches);
    // Equal matches are identical records, so an unstable sort gives the same order.
    if (!std::is_sorted(first, last, match_before))
        std::sort(first, last, match_before);
}
