// Server features: what the storage server a client talks to can do, as a set of
// numbered features. A server announces its own features by name in "Hello"; for a
// server that sends no list the set is derived from its version through a fixed table
// of known releases (and, for unknown releases, a table of fallbacks by minor
// release). Clients test single features before using newer transactions or
// protocol variants.
//
// A set is immutable after creation; one thread creates and destroys it, any number
// may test it. Misuse is an assertion of module "sq_server_features".
#pragma once

#include <cstdint>

#include "time/version.h"

struct log_t;
struct rope_t;
struct tl_bitmap_t;

constexpr uint32_t SQ_SERVER_FEATURES_MAGIC1 = 0xC732301A;
constexpr uint32_t SQ_SERVER_FEATURES_MAGIC2 = 0xD99A358B;
constexpr uint32_t SQ_SERVER_FEATURES_DEAD1 = 0x38CDCFE5;
constexpr uint32_t SQ_SERVER_FEATURES_DEAD2 = 0x2665CA74;

enum : uint32_t {
    SQ_SERVER_FEATURES_REPLICATE_SESSION = 0,
    SQ_SERVER_FEATURES_REPORT_SET = 1,
    SQ_SERVER_FEATURES_QNP3_V2 = 2,
    SQ_SERVER_FEATURES_REPLICATE_BLOB_V2 = 3,
    SQ_SERVER_FEATURES_SML = 4,
    SQ_SERVER_FEATURES_QNP4 = 5,
    SQ_SERVER_FEATURES_VERIFY2 = 6,
    SQ_SERVER_FEATURES_PATTERN_CHUNKLETS = 7,
    SQ_SERVER_FEATURES_STORE_READ_WRITE = 8,
    SQ_SERVER_FEATURES_TAG_AND_FINISH = 9,
    SQ_SERVER_FEATURES_STORE_FROM_TAG = 10,
    SQ_SERVER_FEATURES_COMPACT_STATISTICS = 11,
    SQ_SERVER_FEATURES_MUNGE = 12,
    SQ_SERVER_FEATURES_QUERY_BLOB_LENGTH = 13,
    SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS = 14,
    SQ_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS = 15,
    SQ_SERVER_FEATURES_DELETE_OPERATION_STATISTICS = 16,
    SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE = 17,
    SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH = 18,
    SQ_SERVER_FEATURES_TERMINATE = 19,
    SQ_SERVER_FEATURES_SNAPSHOT = 20,
    SQ_SERVER_FEATURES_REPLICATE_PULL = 21,
    SQ_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL = 22,
    SQ_SERVER_FEATURES_DUMP_BLOBS_REPORT = 23,
    SQ_SERVER_FEATURES_COUNT = 24,
};

// "server features".
struct sq_server_features_t {
    uint32_t magic1;
    tl_bitmap_t *features;  // 24 bits, bit n = feature n
    rope_t *list;           // the received list; NULL for a set derived from a version
    uint32_t magic2;
};

// A new set (the caller destroys it). With a `list` (comma-separated feature names,
// blanks and case ignored, unknown names ignored) the set holds the names it lists
// and the version is not looked at. Without one the set comes from `version`: the
// known releases first; otherwise the fallbacks by minor release, logged at Warning
// on `log` (may be NULL); neither matching gives an empty set (also logged).
sq_server_features_t *sq_server_features_create(log_t *log, version_t version, const rope_t *list);
// A new set built from this set's names (so it always has a list).
sq_server_features_t *sq_server_features_copy(const sq_server_features_t *features, log_t *log);
// True when feature `number` is present; 24 or more asserts "Tested bit not in bitmap.".
bool sq_server_features_has(const sq_server_features_t *features, uint32_t number);
// A new rope (the caller's): the received list, or for a derived set the names of the
// present features in number order joined by ",".
rope_t *sq_server_features_get_names(const sq_server_features_t *features);
bool sq_server_features_is_from_list(const sq_server_features_t *features);
void sq_server_features_destroy(sq_server_features_t *features);
// The wire name of feature `number` (below 24, else asserts "Unknown server feature.").
const char *sq_server_features_name(uint32_t number);
// New ropes (the caller's) describing this server's own features: the names joined
// by "," without blanks, and the 3-byte image (feature 0 = 0x80 of the first byte).
rope_t *sq_server_features_own_names();
rope_t *sq_server_features_own_bitmap();
// The same without the features whose bits are set in `withheld` (bit n = feature
// n): what a server configured without them announces.
rope_t *sq_server_features_own_names_without(uint32_t withheld);
rope_t *sq_server_features_own_bitmap_without(uint32_t withheld);
// Asserts "Server feature is NULL.", "Server feature MAG1.", "Server feature MAG2.".
void sq_server_features_check(const sq_server_features_t *features);
