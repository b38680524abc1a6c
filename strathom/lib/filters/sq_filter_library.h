// The filter library: process-wide start-up and shutdown of the format filters
// (registers the built-in filters and builds the magic scanners), the reference list
// that fixes each known filter name to its type id, the registration checks, and
// the filter option text (the text form of the enable mask: the filters to disable,
// "None" or "All").
//
// Start-up and shutdown run once per process on one thread; in between everything
// here is read-only and may be used by any thread. Registration and reference-list
// faults are assertions of module "sq_filter_library".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

struct errstack_t;
struct rope_t;
struct tl_scanner_t;

// Starts the library: verifies the reference list, creates the registrar, registers
// the built-in filters (each checked) and builds the scanners. Returns NULL. Asserts
// "Filter scanner non-NULL." when already started.
[[nodiscard]] errstack_t *sq_filter_library_initialise();
// Destroys the scanners, the needle table and the registrar; nothing when not started.
void sq_filter_library_finalise();
// True between start-up and shutdown.
bool sq_filter_library_started();

// Scanner state (valid while started). The global scanner covers the magics of all
// registrations that have one, in registration order; NULL when no filter has one.
const tl_scanner_t *sq_filter_global_scanner();
// Registrar index of the registration behind needle `needle` of the global scanner.
uwide sq_filter_needle_registration(uwide needle);
// The scanner over registration `index`'s own magic (one empty needle when it has none).
const tl_scanner_t *sq_filter_registration_scanner(uwide index);
// The largest maximum header size of all registrations (0 when none).
uwide sq_filter_largest_header_size();

// Registration check run before each registration is added; assertions in the order
// of the library's contract (NULL, name and version sizes, callbacks, uniqueness of
// name, type id and magic, then the type check).
void sq_filter_registration_check(const sq_filter_registration *registration);
// The registration's name and type id against the reference list; false (after the
// assertion) on a mismatch. A name missing from the list is only noted in the
// low-level log.
bool sq_filter_registration_type_check(const sq_filter_registration *registration);
// False (each fault printed to standard error) when the reference list repeats a name
// or a type id.
bool sq_filter_reference_list_verify();
// Type id the reference list gives `name` (exact), or -1.
int sq_filter_reference_type(const char *name);
// True for registered filters that the option text may name (all but "none",
// "null", "unknown", "random" and "playback").
bool sq_filter_selectable(const char *name);

// Parses option text into an enable mask (-1 keeps every filter). Errors are error
// stacks with code -1 and the texts of the contract; `*mask` is then unchanged.
[[nodiscard]] errstack_t *sq_filter_options_parse(const char *text, uint64_t *mask);
// Sets `text` to the option text of `mask`: the disabled selectable filters in
// registration order joined by ", ", "None" or "All".
void sq_filter_options_format(uint64_t mask, rope_t *text);

// Descriptor of the built-in set as a filter library of its own.
const char *sq_filter_library_description();   // "DSTX filter DLL <unknown version>"
const char *sq_filter_library_version();       // "<unknown version>"
