// Text form of the settings that hold a mask of named bits (scrub types, budgeted BLOB
// operations): the names of the set bits in bit order joined by "," without blanks, or
// a word of its own for the empty mask.
//
// Pure function; any thread.
#pragma once

#include <cstdint>

struct rope_t;

// A new rope (the caller's): `none` for a mask without any of the `count` bits, else
// the names (`names[bit]`) of the set bits among the first `count`. Higher bits are
// ignored; callers check their range first.
rope_t *sq_settings_mask_text(uint64_t mask, const char *const *names, unsigned count, const char *none);
