// Diagnostic tuples: eight counters of warnings, errors and worse, with a compact
// text form such as (W1,E2) that travels between client and server, and a sentence
// form for people.
//
// A tuple has no lock; callers serialise. Broken preconditions are assertions of
// module "diagnost".
#pragma once

#include <cstddef>
#include <cstdint>

// Heap record without magic words. Letters of the text form, in field order:
// W, E, S, F, A, X, Y, Z. Logs count Information messages as user1 and Notice
// messages as user2.
struct dg_tuple_t {
    uint64_t warnings;
    uint64_t errors;
    uint64_t severe;
    uint64_t fatal;
    uint64_t assertions;
    uint64_t user1;
    uint64_t user2;
    uint64_t user3;
};

// Smallest buffers of `dg_tup` and `dg_str`, terminator included.
constexpr size_t DG_TUP_SIZE = 192;
constexpr size_t DG_STR_SIZE = 256;

// New zeroed tuple owned by the caller (free with `dg_destroy`); never NULL.
dg_tuple_t *dg_create();
// Zeroes and frees; NULL is ignored.
void dg_destroy(dg_tuple_t *tuple);
void dg_clear(dg_tuple_t *tuple);
void dg_copy(dg_tuple_t *destination, const dg_tuple_t *source);
// destination += source, counter by counter.
void dg_add(dg_tuple_t *destination, const dg_tuple_t *source);
// All eight counters equal.
bool dg_equal(const dg_tuple_t *a, const dg_tuple_t *b);
// warnings + errors + severe + fatal + assertions (user counters not counted).
uint64_t dg_sum(const dg_tuple_t *tuple);
// 5 assertions, 4 fatal, 3 severe, 2 errors, 1 warnings, 0 none.
uint32_t dg_worst(const dg_tuple_t *tuple);

// Compact text into `buffer` (DG_TUP_SIZE bytes): "(" then letter and count of every
// non-zero counter, separated by ",", then ")"; "()" when all are zero. A counter
// above 4,294,967,295 asserts "dg_tup: war." ("err.", "sev.", "fat.", "ass.",
// "usr1.", "usr2.", "usr3.").
void dg_tup(const dg_tuple_t *tuple, char *buffer);
// Parses the compact text (letters in strictly increasing order, counts without a
// leading zero and below 2^32, nothing after ")"). True on success; the tuple is
// zero on failure.
bool dg_parse(dg_tuple_t *tuple, const char *text);
// Sentence text into `buffer` (DG_STR_SIZE bytes), e.g. "There was 1 Assertion error
// and 5 Warnings." or "SUCCESS: No diagnostics.".
void dg_str(const dg_tuple_t *tuple, char *buffer);
