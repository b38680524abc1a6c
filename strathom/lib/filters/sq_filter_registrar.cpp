/*
 * Keeps the filter registrations in one process-wide array and answers lookups by index, type id,
 * name or magic with linear scans that stop at the first match. The array must be created before
 * anything is added, and destroying it ends the life of the pointers the lookups handed out.
 * Without an array the count is 0, so the scans end before they touch it. No lock guards the
 * pointer or the array, so adding and destroying must not overlap with lookups.
 */
#include "filters/sq_filter_registrar.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"

static constexpr const char *AS_MODULE = "sq_filter_registrar";

namespace {

// Process-wide; written only by start-up and shutdown.
array_t *registrar = nullptr;

// Checks neither the array nor the index; callers first compare the index with the count, which is
// 0 when there is no array.
const sq_filter_registration *at(uwide index) {
    return static_cast<const sq_filter_registration *>(array_get(registrar, index));
}

// Folds only ASCII letters, so the locale has no say: 'T' (84) becomes 84 + 32 = 116, which is
// 't'.
bool same_text_ignoring_case(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const auto ca = static_cast<unsigned char>(*a);
        const auto cb = static_cast<unsigned char>(*b);
        const auto la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
        const auto lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
        if (la != lb)
            return false;
        // The folded bytes are equal here, so a zero in one text is a zero in both and they end
        // together.
        if (ca == 0)
            return true;
    }
}

}  // namespace

void sq_filter_initialise() {
    if (registrar != nullptr) {
        TL_FAIL("sq_filter_initialise: Registrar non-NULL!");
        return;
    }
    registrar = array_create(sizeof(sq_filter_registration));
}

void sq_filter_finalise() {
    if (registrar == nullptr)
        return;
    array_destroy(registrar);
    // Lets a later initialise succeed and brings the count back to 0.
    registrar = nullptr;
}

bool sq_filter_registrar_exists() { return registrar != nullptr; }

void sq_filter_registrar_add(const sq_filter_registration *registration) {
    TL_ASSERT(registrar != nullptr, "Filter registrar does not exist.");
    TL_ASSERT(registration != nullptr, "Filter registration is NULL.");
    // Repeats the asserted conditions, so a bad call appends nothing even where an assertion
    // returns.
    if (registrar == nullptr || registration == nullptr)
        return;
    array_append(registrar, registration);
}

uwide sq_filter_registrar_count() { return registrar == nullptr ? 0 : array_get_length(registrar); }

const sq_filter_registration *sq_filter_registrar_get(uwide index) {
    TL_ASSERT(index < sq_filter_registrar_count(), "Filter registration index out of range.");
    if (index >= sq_filter_registrar_count())
        return nullptr;
    return at(index);
}

const sq_filter_registration *sq_filter_registrar_find_type(uint32_t type_id) {
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i)
        if (at(i)->type_id == type_id)
            return at(i);
    return nullptr;
}

bool sq_filter_registrar_index_of(const sq_filter_registration *registration, uwide *index) {
    if (registration == nullptr)
        return false;
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
        // Compares type ids, not addresses, so a caller's own copy of a registration is found too.
        if (at(i)->type_id == registration->type_id) {
            if (index != nullptr)
                *index = i;
            return true;
        }
    }
    return false;
}

const sq_filter_registration *sq_filter_registrar_find_name(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i)
        if (same_text_ignoring_case(at(i)->name, name))
            return at(i);
    return nullptr;
}

bool sq_filter_registrar_name_registered(const char *name) {
    if (name == nullptr)
        return false;
    // The bounded length copes with a name that fills its field without a terminator. Unlike the
    // lookup by name, this test respects case.
    const uwide length = strnlen(name, SQ_FILTER_NAME_SIZE);
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
        const char *candidate = at(i)->name;
        if (strnlen(candidate, SQ_FILTER_NAME_SIZE) == length && memcmp(candidate, name, length) == 0)
            return true;
    }
    return false;
}

bool sq_filter_registrar_type_registered(uint32_t type_id) { return sq_filter_registrar_find_type(type_id) != nullptr; }

bool sq_filter_registrar_magic_registered(const uint8_t *magic, uwide magic_length) {
    if (magic == nullptr || magic_length == 0)
        return false;
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i) {
        const sq_filter_registration *candidate = at(i);
        if (candidate->magic_length == 0)
            continue;
        // A magic that is a prefix of another counts as registered: "ust" clashes with "ustar"
        // because the first three bytes agree.
        const uwide shorter = magic_length < candidate->magic_length ? magic_length : candidate->magic_length;
        if (memcmp(candidate->magic, magic, shorter) == 0)
            return true;
    }
    return false;
}
