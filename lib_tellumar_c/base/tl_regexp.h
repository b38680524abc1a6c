// Regular expressions: a thin wrapper over PCRE2 (8-bit code units) that compiles a
// pattern, reports a compile error with its position, and returns match offsets as
// an array. Journal file names are matched with it.
//
// Every allocation PCRE2 makes for a pattern or a match goes through the library's
// allocator (`tl_regexp_malloc`, `mem_free`). A compiled expression keeps no shared
// state; it is used by one thread at a time. Broken preconditions are assertions of
// module "tl_regexp".
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct array_t;
struct pcre2_real_code_8;

constexpr uint32_t TL_REGEXP_MAGIC1 = 0xB89AA35B;
constexpr uint32_t TL_REGEXP_MAGIC2 = 0xD37F728D;
constexpr uint32_t TL_REGEXP_DEAD1 = 0x47655CA4;
constexpr uint32_t TL_REGEXP_DEAD2 = 0x2C808D72;

// Option bits of `tl_regexp_create`; only bit 0 is passed on.
enum : uint32_t {
    TL_REGEXP_CASE_INSENSITIVE = 0x1,
};

struct tl_regexp_t {
    uint32_t magic1;
    pcre2_real_code_8 *code;  // the compiled pattern
    uint32_t pairs;           // offset pairs to ask for: count of '(' in the pattern + 1
    uint32_t magic2;
};

// One match: byte offsets into the subject, the end exclusive; -1 for a group that
// took no part in the match.
struct tl_regexp_match_t {
    int32_t start;
    int32_t end;
};

// Points PCRE2's allocation hooks at `tl_regexp_malloc` and `mem_free`. Library
// start-up calls it once before any pattern is compiled; calling it again is harmless.
void tl_regexp_initialise();
// The allocation hook: `mem_alloc` (never fails). `data` is PCRE2's hook argument.
void *tl_regexp_malloc(size_t size, void *data);

// Compiles the NUL-terminated `pattern`; of `options` only TL_REGEXP_CASE_INSENSITIVE
// reaches PCRE2. NULL on success with `*regexp` owned by the caller
// (`tl_regexp_destroy`); on a compile error a stack with code -1 and "Unable to
// create regexp, %s at character %i" (PCRE2's message, the offset) and `*regexp` NULL.
[[nodiscard]] errstack_t *tl_regexp_create(tl_regexp_t **regexp, const char *pattern, uint32_t options);

// Runs one match of the `length` bytes of `subject` from offset 0, asking for `pairs`
// offset pairs (0: the expression's own number). On a match with k captured pairs
// `matches` is set to k elements (the whole match first, then the groups); on no
// match, an error of PCRE2, more captured pairs than asked for, or a subject longer
// than 2^31 - 1 bytes it is emptied. `matches` must be an array of
// tl_regexp_match_t, else "tl_regexp_matches: p_matches not an array of
// tl_regexp_match_t." is asserted.
void tl_regexp_matches(const tl_regexp_t *regexp, const char *subject, uwide length, uint32_t pairs,
                       array_t *matches);

// True when the expression matches the subject; with `whole`, only when the match
// starts at 0 and ends at `length`.
bool tl_regexp_match(const tl_regexp_t *regexp, const char *subject, uwide length, bool whole);

// Frees the compiled pattern and the record (after writing the dead magic words).
void tl_regexp_destroy(tl_regexp_t *regexp);

// Asserts, in this order, "tl_regexp_check: Regexp is NULL.", "tl_regexp_check:
// Regexp MAG1.", "tl_regexp_check: Regexp MAG2.".
void tl_regexp_check(const tl_regexp_t *regexp);
