// Filter registrar: the process-wide list of filter registrations, in registration
// order. Created and filled by the filter library's start-up (sq_filter_library.h),
// destroyed at its shutdown; read-only (and so shareable by threads) in between.
// Misuse is an assertion of module "sq_filter_registrar".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

// Creates the empty registrar. A second call asserts "sq_filter_initialise: Registrar non-NULL!".
void sq_filter_initialise();
// Destroys the registrar; nothing when there is none.
void sq_filter_finalise();
// True between `sq_filter_initialise` and `sq_filter_finalise`.
bool sq_filter_registrar_exists();

// Appends a copy of `registration`. The registrar must exist.
void sq_filter_registrar_add(const sq_filter_registration *registration);
// Number of registrations; 0 without a registrar.
uwide sq_filter_registrar_count();
// Registration `index` (< count); the pointer stays valid until finalise.
const sq_filter_registration *sq_filter_registrar_get(uwide index);
// First registration with that type id, or NULL.
const sq_filter_registration *sq_filter_registrar_find_type(uint32_t type_id);
// Index of the first registration with the registration's type id; false when none.
bool sq_filter_registrar_index_of(const sq_filter_registration *registration, uwide *index);
// Registration whose name equals `name` ignoring case, or NULL.
const sq_filter_registration *sq_filter_registrar_find_name(const char *name);

// Tests of the registration check:
// a registration with the same name (same length and bytes);
bool sq_filter_registrar_name_registered(const char *name);
// one with that type id;
bool sq_filter_registrar_type_registered(uint32_t type_id);
// one whose magic equals `magic` over the shorter of the two lengths (never for an
// empty magic on either side).
bool sq_filter_registrar_magic_registered(const uint8_t *magic, uwide magic_length);
