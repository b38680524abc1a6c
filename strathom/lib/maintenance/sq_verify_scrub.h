// Verify scrubbing: the text form of the scrub types mask (setting ScrubTypes) and
// its check. The scrub scheduler joins this module with the maintenance work; until
// then only the mask conversions live here.
//
// Pure functions; any thread. Errors are new error stacks (the caller's) with code 9.
#pragma once

#include <cstdint>

struct errstack_t;
struct rope_t;

// Scrub type bits.
enum : uint64_t {
    SQ_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
    SQ_VERIFY_SCRUB_BLOBS_FAST = 0x2,
    SQ_VERIFY_SCRUB_MASK_ALL = 0x3,
};

// "None" (any case) is 0. Otherwise names separated by "," with blanks allowed
// around them, each "ClustersFast" or "BLOBsFast" ignoring case. Errors: "Empty
// verify scrub type.", "Missing verify scrub type in \"%s\".", "\"%s\" is not the
// name of a verify scrub type.", "Missing verify scrub type after ',' in \"%s\".";
// `*mask` is then unchanged.
[[nodiscard]] errstack_t *sq_verify_scrub_parse_types(const char *text, uint64_t *mask);
// A new rope (the caller's): "None" for 0, else the names of the set bits joined by
// "," without blanks. A mask above 3 asserts "Invalid verify scrub type mask." (then
// "None").
rope_t *sq_verify_scrub_types_text(uint64_t mask);
// NULL below 4, else "The verify scrub type is invalid.".
[[nodiscard]] errstack_t *sq_verify_scrub_types_check(uint64_t mask);
