#include "base/tl_regexp.h"

#include <pcre2.h>

#include <climits>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_regexp";

namespace {

void regexp_free(void *block, void *) { mem_free(block); }

// PCRE2 takes its allocator through a general context; the compiled pattern and
// every match data made from it keep a copy, so freeing them uses the same hooks.
// Set by `tl_regexp_initialise`; the library allocator from the start, so a pattern
// compiled before start-up still stays off the C heap.
void *(*g_malloc)(PCRE2_SIZE, void *) = tl_regexp_malloc;
void (*g_free)(void *, void *) = regexp_free;

// One match of the whole subject from offset 0 without options, with an offset
// vector of the pattern's own size. Returns PCRE2's result; `*data` is the match data
// to free (NULL when none could be made).
int run_match(const tl_regexp_t *regexp, const char *subject, uwide length, pcre2_match_data **data) {
    *data = pcre2_match_data_create_from_pattern(regexp->code, nullptr);
    if (*data == nullptr)
        return PCRE2_ERROR_NOMEMORY;
    // An empty subject may come without a buffer.
    const char *text = subject != nullptr ? subject : "";
    if (subject == nullptr && length != 0)
        return PCRE2_ERROR_NULL;
    return pcre2_match(regexp->code, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0, *data, nullptr);
}

}  // namespace

void *tl_regexp_malloc(size_t size, void *) { return mem_alloc(size); }

void tl_regexp_initialise() {
    g_malloc = tl_regexp_malloc;
    g_free = regexp_free;
}

void tl_regexp_check(const tl_regexp_t *regexp) {
    if (regexp == nullptr) {
        TL_FAIL("tl_regexp_check: Regexp is NULL.");
        return;
    }
    TL_ASSERT(regexp->magic1 == TL_REGEXP_MAGIC1, "tl_regexp_check: Regexp MAG1.");
    TL_ASSERT(regexp->magic2 == TL_REGEXP_MAGIC2, "tl_regexp_check: Regexp MAG2.");
}

errstack_t *tl_regexp_create(tl_regexp_t **regexp, const char *pattern, uint32_t options) {
    TL_ASSERT(regexp != nullptr, "tl_regexp_create: NULL result pointer.");
    TL_ASSERT(pattern != nullptr, "tl_regexp_create: NULL pattern.");
    *regexp = nullptr;

    pcre2_general_context *general = pcre2_general_context_create(g_malloc, g_free, nullptr);
    pcre2_compile_context *context = pcre2_compile_context_create(general);
    int error = 0;
    PCRE2_SIZE offset = 0;
    uint32_t flags = (options & TL_REGEXP_CASE_INSENSITIVE) != 0 ? PCRE2_CASELESS : 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, flags, &error,
                                     &offset, context);
    pcre2_compile_context_free(context);
    pcre2_general_context_free(general);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error, message, sizeof message) < 0)
            message[0] = 0;
        return es_create(-1, "Unable to create regexp, %s at character %i", reinterpret_cast<const char *>(message),
                         offset > INT_MAX ? INT_MAX : static_cast<int>(offset));
    }

    // Every group, capturing or not, may ask for a pair: count the '(' characters.
    uwide opens = 0;
    for (const char *p = pattern; *p != 0; ++p)
        opens += *p == '(' ? 1 : 0;

    auto *result = static_cast<tl_regexp_t *>(mem_alloc(sizeof(tl_regexp_t)));
    result->magic1 = TL_REGEXP_MAGIC1;
    result->code = code;
    result->pairs = opens >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(opens + 1);
    result->magic2 = TL_REGEXP_MAGIC2;
    *regexp = result;
    return nullptr;
}

void tl_regexp_matches(const tl_regexp_t *regexp, const char *subject, uwide length, uint32_t pairs,
                       array_t *matches) {
    tl_regexp_check(regexp);
    if (array_element_size(matches) != sizeof(tl_regexp_match_t)) {
        TL_FAIL("tl_regexp_matches: p_matches not an array of tl_regexp_match_t.");
        return;
    }
    if (pairs == 0)
        pairs = regexp->pairs;
    // Offsets are signed 32-bit: a longer subject cannot be reported.
    if (length > static_cast<uwide>(INT32_MAX)) {
        array_clear(matches);
        return;
    }
    pcre2_match_data *data = nullptr;
    int rc = run_match(regexp, subject, length, &data);
    // rc is 1 + the highest pair set; more than were asked for means the offset
    // vector would have been too small, which is no result.
    if (rc <= 0 || static_cast<uint32_t>(rc) > pairs) {
        array_clear(matches);
    } else {
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
        array_resize(matches, static_cast<uwide>(rc));
        auto *out = static_cast<tl_regexp_match_t *>(array_data(matches));
        for (int i = 0; i < rc; ++i) {
            PCRE2_SIZE start = ovector[2 * i];
            PCRE2_SIZE end = ovector[2 * i + 1];
            out[i].start = start == PCRE2_UNSET ? -1 : static_cast<int32_t>(start);
            out[i].end = end == PCRE2_UNSET ? -1 : static_cast<int32_t>(end);
        }
    }
    pcre2_match_data_free(data);
}

bool tl_regexp_match(const tl_regexp_t *regexp, const char *subject, uwide length, bool whole) {
    tl_regexp_check(regexp);
    pcre2_match_data *data = nullptr;
    int rc = run_match(regexp, subject, length, &data);
    bool matched = rc > 0;
    if (matched && whole) {
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
        matched = ovector[0] == 0 && ovector[1] == length;
    }
    pcre2_match_data_free(data);
    return matched;
}

void tl_regexp_destroy(tl_regexp_t *regexp) {
    tl_regexp_check(regexp);
    pcre2_code_free(regexp->code);
    regexp->code = nullptr;
    regexp->magic1 = TL_REGEXP_DEAD1;
    regexp->magic2 = TL_REGEXP_DEAD2;
    mem_free(regexp);
}
