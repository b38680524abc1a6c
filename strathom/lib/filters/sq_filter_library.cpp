/*
 * Starts and stops the filter library for the process and converts option text to and from the
 * enable mask. Start-up verifies the reference list, creates the registrar, then fills, checks and
 * adds the built-in filters one at a time, and last builds the scanners over what was registered.
 * The scanner state is shared by the whole file: start-up and shutdown write it, the lookup
 * functions just read it. The option functions take filter names from the registrar, so they
 * depend on start-up having run. A type cleared in the mask is a disabled filter.
 */
#include "filters/sq_filter_library.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "filters/sq_filter_builtin.h"
#include "filters/sq_filter_registrar.h"
#include "low/low_log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "sq_filter_library";

namespace {

struct reference_entry {
    const char *name;
    uint32_t type_id;
};

// Fixes each known filter name to its type id; the first five are not selectable.
constexpr reference_entry REFERENCE_LIST[] = {
    {"none", 1},       {"null", 2},       {"unknown", 3},  {"random", 4},     {"playback", 5},
    {"tar", 10},       {"commvault", 11}, {"networker", 12}, {"tsm", 13},     {"hpdp", 14},
    {"rman2K", 15},    {"rman4K", 16},    {"rman8K", 17},  {"rman16K", 18},   {"rman32K", 19},
    {"cpio_newc", 20}, {"netappdump", 21}, {"mtf", 22},    {"luminex", 26},
};

// Repeats the names of the first five entries of REFERENCE_LIST; the two must be kept in step.
constexpr const char *UNSELECTABLE[] = {"playback", "random", "unknown", "null", "none"};

// Scanner state, built at start-up.
tl_scanner_t *global_scanner = nullptr;
uwide *needle_table = nullptr;               // global needle number -> registrar index
tl_scanner_t **registration_scanners = nullptr;
// Length of registration_scanners, taken from the registrar count when the scanners were built.
uwide scanner_count = 0;
uwide largest_header = 0;
bool started = false;

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The first string is given by length and need not end in NUL, so the option parser can compare
// tokens in place. Only ASCII letters are folded: "TAR" matches "tar", whatever the locale.
bool equal_ignoring_case(const char *a, uwide a_length, const char *b) {
    const uwide b_length = strlen(b);
    if (a_length != b_length)
        return false;
    for (uwide i = 0; i < a_length; ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The selectable registered filter named by the token, or NULL.
const sq_filter_registration *selectable_by_token(const char *token, uwide length) {
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
        const sq_filter_registration *registration = sq_filter_registrar_get(i);
        if (sq_filter_selectable(registration->name) && equal_ignoring_case(token, length, registration->name))
            return registration;
    }
    return nullptr;
}

// Must run after the last registration, because the arrays are sized from the registrar count and
// registration_scanners is indexed like the registrar.
void build_scanners() {
    const uwide count = sq_filter_registrar_count();
    scanner_count = count;
    registration_scanners = static_cast<tl_scanner_t **>(mem_alloc(count * sizeof(tl_scanner_t *)));
    needle_table = static_cast<uwide *>(mem_alloc(count * sizeof(uwide)));
    auto *needles = static_cast<block_t *>(mem_alloc(count * sizeof(block_t)));
    uwide needle_count = 0;
    for (uwide i = 0; i < count; ++i) {
        const sq_filter_registration *registration = sq_filter_registrar_get(i);
        // With only hpdp (120) and cpio_newc (2048) registered, the result would be 2048.
        if (registration->maximum_header_size > largest_header)
            largest_header = registration->maximum_header_size;
        // A filter without a magic still gets a scanner, over this empty needle, so that entry i
        // belongs to registrar index i.
        block_t own{nullptr, 0};
        if (registration->magic_length != 0) {
            own.address = const_cast<uint8_t *>(registration->magic);
            own.length = registration->magic_length;
            needles[needle_count] = own;
            // Filters without a magic have no global needle, so needle numbers and registrar
            // indexes can differ. If registration 0 has no magic but 1 and 2 do, needle 0 maps to
            // 1 and needle 1 to 2.
            needle_table[needle_count] = i;
            ++needle_count;
        }
        registration_scanners[i] = tl_scanner_create_auto(&own, 1);
    }
    if (needle_count > 0)
        global_scanner = tl_scanner_create_auto(needles, needle_count);
    mem_free(needles);
}

}  // namespace

errstack_t *sq_filter_library_initialise() {
    // Each return of this function is NULL, also after a failure, so the assertion is the only
    // report of one.
    if (started || global_scanner != nullptr || registration_scanners != nullptr) {
        TL_FAIL("Filter scanner non-NULL.");
        return nullptr;
    }
    // Comes before any registration, because the type check needs each name and each type id to
    // lead to a single entry.
    if (!sq_filter_reference_list_verify()) {
        TL_FAIL("Failed to verify filter reference list.");
        return nullptr;
    }
    sq_filter_initialise();
    started = true;
    // One registration is refilled for each built-in filter but zeroed just once, so a fill
    // function must overwrite whatever an earlier one may have set. It lives on the stack, so its
    // address must not be kept.
    sq_filter_registration scratch;
    memset(&scratch, 0, sizeof scratch);
    const sq_filter_builtin_entry *table = sq_filter_builtin_table();
    for (uwide i = 0; i < sq_filter_builtin_count(); ++i) {
        table[i].fill(&scratch);
        // The check has to precede the add: its uniqueness tests search the registrar, where the
        // filter would afterwards find itself.
        sq_filter_registration_check(&scratch);
        sq_filter_registrar_add(&scratch);
    }
    if (sq_filter_registrar_count() > 0)
        build_scanners();
    return nullptr;
}

// The scanners go before the registrar because their needles were taken from the magic bytes in
// its entries. Pointers, counts and the flag are reset so that a later start-up passes its
// already-started test.
void sq_filter_library_finalise() {
    for (uwide i = 0; i < scanner_count; ++i)
        tl_scanner_destroy(registration_scanners[i]);
    mem_free(registration_scanners);
    registration_scanners = nullptr;
    scanner_count = 0;
    if (global_scanner != nullptr)
        tl_scanner_destroy(global_scanner);
    global_scanner = nullptr;
    mem_free(needle_table);
    needle_table = nullptr;
    largest_header = 0;
    sq_filter_finalise();
    started = false;
}

bool sq_filter_library_started() { return started; }

const tl_scanner_t *sq_filter_global_scanner() { return global_scanner; }

uwide sq_filter_needle_registration(uwide needle) {
    // The argument is a needle number of the global scanner, not a registrar index. A bad number
    // is an assertion here, whereas sq_filter_registration_scanner answers a bad index with NULL.
    TL_ASSERT(needle_table != nullptr && needle < scanner_count, "Filter needle out of range.");
    return needle_table[needle];
}

const tl_scanner_t *sq_filter_registration_scanner(uwide index) {
    if (registration_scanners == nullptr || index >= scanner_count)
        return nullptr;
    return registration_scanners[index];
}

uwide sq_filter_largest_header_size() { return largest_header; }

void sq_filter_registration_check(const sq_filter_registration *registration) {
    if (registration == nullptr) {
        TL_FAIL("Filter registration is NULL.");
        return;
    }
    // strnlen stops at the buffer size, so a name without a closing NUL gives exactly
    // SQ_FILTER_NAME_SIZE and is refused before it is used as a terminated string below.
    const uwide name_length = strnlen(registration->name, SQ_FILTER_NAME_SIZE);
    if (name_length >= SQ_FILTER_NAME_SIZE) {
        TL_FAIL("Filter registration name exceeds allocated size.");
        return;
    }
    if (name_length == 0) {
        TL_FAIL("Filter registration name must have at least 1 character.");
        return;
    }
    if (strnlen(registration->version, SQ_FILTER_NAME_SIZE) >= SQ_FILTER_NAME_SIZE) {
        TL_FAIL("Filter registration version information exceeds allocated size.");
        return;
    }
    TL_ASSERT(registration->create != nullptr, "Filter registration create function is NULL.");
    TL_ASSERT(registration->destroy != nullptr, "Filter registration destroy function is NULL.");
    TL_ASSERT(registration->process_header != nullptr, "Filter registration process header function is NULL.");
    TL_ASSERT(registration->additional_info != nullptr,
              "Filter registration additional information function is NULL.");
    TL_ASSERT(registration->advance_offsets != nullptr, "Filter registration advance offsets function is NULL.");
    TL_ASSERT(registration->get_magic_offset != nullptr,
              "Filter registration get magic offset function is NULL.");
    TL_ASSERT(!sq_filter_registrar_name_registered(registration->name),
              "Filter registration name already registered. Filter registration names must be unique.");
    TL_ASSERT(!sq_filter_registrar_type_registered(registration->type_id),
              "Filter registration magic already registered. Filter registration magics must be unique.");
    TL_ASSERT(!sq_filter_registrar_magic_registered(registration->magic, registration->magic_length),
              "Filter registration magic already registered. Filter registration magics must be unique.");
    TL_ASSERT(sq_filter_registration_type_check(registration),
              "Filter registration type does not match internal type for that name.");
}

// Checks in both directions. A listed name must carry its own type, so "tar" with 11 fails; an
// unlisted name must not take a listed type, so "foo" with 14 fails because that belongs to hpdp,
// while "foo" with 30 passes and is logged.
bool sq_filter_registration_type_check(const sq_filter_registration *registration) {
    const int known = sq_filter_reference_type(registration->name);
    if (known >= 0) {
        if (static_cast<uint32_t>(known) != registration->type_id) {
            TL_FAIL("Filter %s has registered with incorrect type %u. The known type for this filter is %u",
                    registration->name, unsigned{registration->type_id}, static_cast<unsigned>(known));
            return false;
        }
        return true;
    }
    for (const reference_entry &entry : REFERENCE_LIST) {
        if (entry.type_id == registration->type_id) {
            TL_FAIL("Filter %s has registered with incorrect type %u. This type is reserved for the %s filter",
                    registration->name, unsigned{registration->type_id}, entry.name);
            return false;
        }
    }
    low_log_printf(LOG_LEVEL_DEBUG, progparam_program_name(), "Unrecognized filter %s registered",
                   registration->name);
    return true;
}

// Compares each pair once and carries on after a fault, so one run prints all the duplicates.
bool sq_filter_reference_list_verify() {
    bool valid = true;
    for (uwide i = 0; i < std::size(REFERENCE_LIST); ++i) {
        for (uwide j = i + 1; j < std::size(REFERENCE_LIST); ++j) {
            if (strcmp(REFERENCE_LIST[i].name, REFERENCE_LIST[j].name) == 0) {
                fprintf(stderr, "Filter name %s appears more than once in the reference list\n",
                        REFERENCE_LIST[i].name);
                valid = false;
            }
            if (REFERENCE_LIST[i].type_id == REFERENCE_LIST[j].type_id) {
                fprintf(stderr, "Filter type for filter %s appears more than once in the reference list\n",
                        REFERENCE_LIST[j].name);
                valid = false;
            }
        }
    }
    return valid;
}

// The match is case-sensitive, unlike that of option names: "TAR" gives -1 here but is accepted in
// option text. -1 also answers a NULL name.
int sq_filter_reference_type(const char *name) {
    if (name == nullptr)
        return -1;
    for (const reference_entry &entry : REFERENCE_LIST)
        if (strcmp(entry.name, name) == 0)
            return static_cast<int>(entry.type_id);
    return -1;
}

// Only the excluded names are tested, not registration, so an unregistered name also yields true.
// The callers in this file pass names taken from the registrar.
bool sq_filter_selectable(const char *name) {
    if (name == nullptr)
        return false;
    for (const char *excluded : UNSELECTABLE)
        if (equal_ignoring_case(name, strlen(name), excluded))
            return false;
    return true;
}

errstack_t *sq_filter_options_parse(const char *text, uint64_t *mask) {
    TL_ASSERT(mask != nullptr, "NULL mask.");
    if (mask == nullptr)
        return es_create(-1, "NULL mask.");
    // NULL is treated as empty text, which names no filter and so leaves all of them enabled.
    if (text == nullptr)
        text = "";
    // Work is done on a local mask that starts with everything enabled; the caller's mask is
    // written just before a successful return, so an error leaves it as it was.
    uint64_t result = sq_filter_mask_all();
    // "None" and "All" stand alone (blanks around them are allowed).
    const char *first = text;
    while (*first != 0 && is_blank(*first))
        ++first;
    uwide whole = strlen(first);
    while (whole > 0 && is_blank(first[whole - 1]))
        --whole;
    // The text lists filters to disable, so "None" keeps the full mask.
    if (equal_ignoring_case(first, whole, "None")) {
        *mask = result;
        return nullptr;
    }
    if (equal_ignoring_case(first, whole, "All")) {
        // Filters that cannot be selected, such as "null", keep their place in the mask even under
        // "All".
        for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
            const sq_filter_registration *registration = sq_filter_registrar_get(i);
            if (sq_filter_selectable(registration->name))
                result = sq_filter_mask_clear(result, registration->type_id);
        }
        *mask = result;
        return nullptr;
    }
    const char *p = text;
    for (;;) {
        while (*p != 0 && is_blank(*p))
            ++p;
        if (*p == 0)
            break;
        const char *token = p;
        while (*p != 0 && *p != ',' && !is_blank(*p))
            ++p;
        const uwide length = static_cast<uwide>(p - token);
        const sq_filter_registration *registration = selectable_by_token(token, length);
        // "All" and "None" get this far only when mixed with other text, as in "tar,All", and have
        // their own messages. An empty token, as in "tar,,hpdp", is reported as unknown.
        if (registration == nullptr) {
            if (equal_ignoring_case(token, length, "All"))
                return es_create(-1, "\"All\" can only be used as a single option.");
            if (equal_ignoring_case(token, length, "None"))
                return es_create(-1, "\"None\" can only be used as a single option.");
            return es_create(-1, "Unknown ISV Filter option \"%.*s\".", static_cast<int>(length), token);
        }
        // The mask also records what has been named: a type already cleared was listed before, so
        // "tar,TAR" fails on its second token.
        if (!sq_filter_mask_test(result, registration->type_id))
            return es_create(-1, "Filter \"%s\" exists more than once in the options list.", registration->name);
        result = sq_filter_mask_clear(result, registration->type_id);
        while (*p != 0 && is_blank(*p))
            ++p;
        if (*p == 0)
            break;
        // Blanks alone do not separate options: in "tar hpdp" the scan stops at the "h" and fails
        // here.
        if (*p != ',')
            return es_create(-1, "Missing ',' delimiter.");
        // Without this test "tar," would step past the comma and end as if the list were complete.
        if (p[1] == 0)
            return es_create(-1, "Missing ISV Filter option after ','.");
        ++p;
    }
    *mask = result;
    return nullptr;
}

// The reverse of sq_filter_options_parse: with tar and hpdp disabled and other selectable filters
// enabled, the text is "tar, hpdp" if tar was registered first. Filters that cannot be selected
// are skipped, so their state in the mask does not show in the text.
void sq_filter_options_format(uint64_t mask, rope_t *text) {
    TL_ASSERT(text != nullptr, "NULL text.");
    if (text == nullptr)
        return;
    rope_set_string(text, "");
    uwide selectable = 0;
    uwide disabled = 0;
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
        const sq_filter_registration *registration = sq_filter_registrar_get(i);
        if (!sq_filter_selectable(registration->name))
            continue;
        ++selectable;
        if (sq_filter_mask_test(mask, registration->type_id))
            continue;
        // The count is tested before it is raised, so no separator precedes the first name.
        if (disabled++ > 0)
            rope_append_string(text, ", ");
        rope_append_string(text, registration->name);
    }
    // "None" is tested first, so it is also the result when no selectable filter is registered and
    // both counts are 0. "All" replaces the names gathered so far.
    if (disabled == 0)
        rope_set_string(text, "None");
    else if (disabled == selectable)
        rope_set_string(text, "All");
}

const char *sq_filter_library_description() { return "DSTX filter DLL <unknown version>"; }

const char *sq_filter_library_version() { return "<unknown version>"; }
