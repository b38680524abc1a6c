/*
 * Builds and queries sets of numbered server features, each held as a bitmap plus, when one was
 * received, the list of names. Creation has two paths: a list is matched against the names in
 * FEATURES, while a version is looked up in RELEASES and then in FALLBACKS, giving a mask that is
 * carried over into the bitmap. Copying goes through the names and so takes the list path. The
 * functions for this server's own features need no set and read FEATURES directly. The index in
 * FEATURES ties it all together: it is the feature number, the bitmap bit and the mask bit.
 */
#include "engine/sq_server_features.h"

#include <string>

#include "base/assertion.h"
#include "bits/tl_bitmap.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_server_features";

namespace {

struct feature_t {
    const char *name;
    bool own;  // announced by this server
};

// A row's position is its feature number, so the rows must keep the order of the enum. The array
// has a fixed size: with a row left out it would still compile, with later names shifted and the
// last one NULL.
constexpr feature_t FEATURES[SQ_SERVER_FEATURES_COUNT] = {
    {"SQ_SERVER_FEATURES_REPLICATE_SESSION", true},
    {"SQ_SERVER_FEATURES_REPORT_SET", true},
    {"SQ_SERVER_FEATURES_QNP3_V2", false},
    {"SQ_SERVER_FEATURES_REPLICATE_BLOB_V2", true},
    {"SQ_SERVER_FEATURES_SML", false},
    {"SQ_SERVER_FEATURES_QNP4", true},
    {"SQ_SERVER_FEATURES_VERIFY2", true},
    {"SQ_SERVER_FEATURES_PATTERN_CHUNKLETS", true},
    {"SQ_SERVER_FEATURES_STORE_READ_WRITE", false},
    {"SQ_SERVER_FEATURES_TAG_AND_FINISH", true},
    {"SQ_SERVER_FEATURES_STORE_FROM_TAG", true},
    {"SQ_SERVER_FEATURES_COMPACT_STATISTICS", true},
    {"SQ_SERVER_FEATURES_MUNGE", false},
    {"SQ_SERVER_FEATURES_QUERY_BLOB_LENGTH", true},
    {"SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS", true},
    {"SQ_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS", true},
    {"SQ_SERVER_FEATURES_DELETE_OPERATION_STATISTICS", true},
    {"SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE", true},
    {"SQ_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH", true},
    {"SQ_SERVER_FEATURES_TERMINATE", true},
    {"SQ_SERVER_FEATURES_SNAPSHOT", false},
    {"SQ_SERVER_FEATURES_REPLICATE_PULL", true},
    {"SQ_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL", true},
    {"SQ_SERVER_FEATURES_DUMP_BLOBS_REPORT", true},
};

constexpr uint32_t ANY = VERSION_ANY;
// Bit n of a mask stands for feature n: 0x47 is 0100 0111, features 0, 1, 2 and 6, and 0xAFF is 0
// to 7 plus 9 and 11.
constexpr uint32_t UP_TO_2 = 0x7;          // features 0 to 2
constexpr uint32_t UP_TO_2_AND_6 = 0x47;   // 0 to 2 and 6
constexpr uint32_t UP_TO_4 = 0x1F;
constexpr uint32_t UP_TO_5 = 0x3F;
constexpr uint32_t UP_TO_7 = 0xFF;
constexpr uint32_t UP_TO_7_AND_9 = 0x2FF;
constexpr uint32_t UP_TO_7_9_11 = 0xAFF;

// Known releases as runs of patch numbers: one row per version in the run, searched
// in this order (3.1.42 of release type 13 before any 3.1.42).
struct release_run_t {
    uint32_t type, major, minor, first_patch, last_patch;
    uint32_t mask;
};

// A run ends where the mask changes: feature 6 is present in 3.1.22, absent in 23 and 24 and back
// in 25. For 3.1.42, type 13 stops at its own row with 0x47, while other types go on to the next
// row and get 0x7.
constexpr release_run_t RELEASES[] = {
    {ANY, 2, 10, 5, 5, 0},         {ANY, 2, 11, 11, 12, 0},       {ANY, 2, 11, 14, 14, 0},
    {ANY, 2, 12, 1, 1, 0},         {ANY, 2, 12, 3, 11, 0},        {ANY, 3, 0, 0, 0, UP_TO_2},
    {ANY, 3, 1, 0, 21, UP_TO_2},   {ANY, 3, 1, 22, 22, UP_TO_2_AND_6},
    {ANY, 3, 1, 23, 24, UP_TO_2},  {ANY, 3, 1, 25, 25, UP_TO_2_AND_6},
    {ANY, 3, 1, 26, 27, UP_TO_2},  {ANY, 3, 1, 28, 28, UP_TO_2_AND_6},
    {ANY, 3, 1, 29, 29, UP_TO_2},  {ANY, 3, 1, 30, 30, UP_TO_2_AND_6},
    {ANY, 3, 1, 31, 34, UP_TO_2},  {ANY, 3, 1, 35, 37, UP_TO_2_AND_6},
    {ANY, 3, 1, 38, 38, UP_TO_2},  {ANY, 3, 1, 39, 40, UP_TO_2_AND_6},
    {ANY, 3, 1, 41, 41, UP_TO_2},  {13, 3, 1, 42, 42, UP_TO_2_AND_6},
    {ANY, 3, 1, 42, 42, UP_TO_2},  {ANY, 3, 1, 43, 43, UP_TO_2_AND_6},
    {ANY, 3, 2, 0, 3, UP_TO_4},    {ANY, 3, 3, 0, 14, UP_TO_5},
    {ANY, 3, 4, 0, 11, UP_TO_7},   {ANY, 3, 5, 0, 6, UP_TO_7_AND_9},
};

// ANY as both first and last patch lets one row cover a whole minor release: 3.4.12 lies past the
// known patches 0 to 11 and gets 0xFF here. No row covers 3.6, so such a version ends with an
// empty set.
constexpr release_run_t FALLBACKS[] = {
    {ANY, 1, ANY, ANY, ANY, 0},         {ANY, 2, ANY, ANY, ANY, 1},
    {ANY, 3, 0, ANY, ANY, UP_TO_2},     {ANY, 3, 1, ANY, ANY, UP_TO_2},
    {ANY, 3, 2, ANY, ANY, UP_TO_4},     {ANY, 3, 3, ANY, ANY, UP_TO_5},
    {ANY, 3, 4, ANY, ANY, UP_TO_7},     {ANY, 3, 5, ANY, ANY, UP_TO_7_AND_9},
    {ANY, 3, 7, ANY, ANY, UP_TO_7_9_11},
};

// Tries the rows in order and the patch numbers of each run in turn; the first match writes
// `*mask` and ends the search. Without a match `*mask` is left alone, so the caller's starting
// value stands.
template <size_t N>
bool search(const release_run_t (&table)[N], version_t version, uint32_t *mask) {
    for (const release_run_t &run : table)
        for (uint32_t patch = run.first_patch;; ++patch) {
            if (version_matches(version, version_make(run.type, run.major, run.minor, patch))) {
                *mask = run.mask;
                return true;
            }
            // Tested after the comparison, so a row whose two ends are equal, as in the ANY rows,
            // is compared exactly once and the patch is not stepped past ANY.
            if (patch >= run.last_patch)
                break;
        }
    return false;
}

// Common start of both creation paths. The NULL list marks a set derived from a version; only the
// list path replaces it.
sq_server_features_t *features_alloc() {
    auto *features = static_cast<sq_server_features_t *>(mem_alloc(sizeof(sq_server_features_t)));
    features->magic1 = SQ_SERVER_FEATURES_MAGIC1;
    features->features = tl_bitmap_create(SQ_SERVER_FEATURES_COUNT);
    features->list = nullptr;
    features->magic2 = SQ_SERVER_FEATURES_MAGIC2;
    return features;
}

// Returns a string because the buffer is local; the temporary lives until the caller's logging
// statement ends.
std::string version_text(version_t version) {
    char text[VERSION_TEXT_SIZE];
    version_format(version, text);
    return text;
}

}  // namespace

sq_server_features_t *sq_server_features_create(log_t *log, version_t version, const rope_t *list) {
    sq_server_features_t *features = features_alloc();
    if (list != nullptr) {
        // Walks the known features rather than the received names, so an unknown name sets no bit,
        // yet it survives in the copy of the list.
        for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
            if (tl_string_list_contains(list, FEATURES[n].name, TL_CASE_INSENSITIVE))
                tl_bitmap_set_bit(features->features, n);
        features->list = rope_copy(list);
        return features;
    }
    // Stays 0 when both searches fail, which gives the empty set.
    uint32_t mask = 0;
    if (!search(RELEASES, version, &mask)) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "The server features for server version \"%s\" are unknown, looking up fallback.",
                            version_text(version).c_str());
        if (!search(FALLBACKS, version, &mask))
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Server features could not be determined for version %s.",
                                version_text(version).c_str());
    }
    for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
        if ((mask >> n & 1) != 0)
            tl_bitmap_set_bit(features->features, n);
    return features;
}

sq_server_features_t *sq_server_features_copy(const sq_server_features_t *features, log_t *log) {
    sq_server_features_check(features);
    rope_t *names = sq_server_features_get_names(features);
    // The names are never NULL, so the version argument 0 is not looked at. Even an empty set
    // yields an empty rope, and its copy counts as coming from a list.
    sq_server_features_t *copy = sq_server_features_create(log, 0, names);
    rope_destroy(names);
    return copy;
}

bool sq_server_features_has(const sq_server_features_t *features, uint32_t number) {
    sq_server_features_check(features);
    return tl_bitmap_test_bit(features->features, number);
}

rope_t *sq_server_features_get_names(const sq_server_features_t *features) {
    sq_server_features_check(features);
    // A received list is returned as it came, unknown names and spelling included, rather than
    // rebuilt from the bitmap.
    if (features->list != nullptr)
        return rope_copy(features->list);
    rope_t *names = rope_create("");
    for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
        if (tl_bitmap_test_bit(features->features, n)) {
            if (!rope_is_empty(names))
                rope_append_char(names, ',');
            rope_append_string(names, FEATURES[n].name);
        }
    return names;
}

bool sq_server_features_is_from_list(const sq_server_features_t *features) {
    sq_server_features_check(features);
    return features->list != nullptr;
}

void sq_server_features_destroy(sq_server_features_t *features) {
    sq_server_features_check(features);
    // The dead marks make a later check of a stale pointer assert for as long as the memory still
    // holds them.
    features->magic1 = SQ_SERVER_FEATURES_DEAD1;
    tl_bitmap_destroy(features->features);
    if (features->list != nullptr)
        rope_destroy(features->list);
    features->magic2 = SQ_SERVER_FEATURES_DEAD2;
    mem_free(features);
}

const char *sq_server_features_name(uint32_t number) {
    TL_ASSERT(number < SQ_SERVER_FEATURES_COUNT, "Unknown server feature.");
    // The index is clamped as well, so that if the assertion returns, the lookup stays inside the
    // table and gives the name of feature 0.
    return FEATURES[number < SQ_SERVER_FEATURES_COUNT ? number : 0].name;
}

rope_t *sq_server_features_own_names() { return sq_server_features_own_names_without(0); }

rope_t *sq_server_features_own_bitmap() { return sq_server_features_own_bitmap_without(0); }

// Bits in `withheld` can only remove names: a feature not marked as own is left out whatever they
// say. Withholding every own feature gives an empty rope.
rope_t *sq_server_features_own_names_without(uint32_t withheld) {
    rope_t *names = rope_create("");
    for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
        if (FEATURES[n].own && (withheld & (1u << n)) == 0) {
            const feature_t &feature = FEATURES[n];
            if (!rope_is_empty(names))
                rope_append_char(names, ',');
            rope_append_string(names, feature.name);
        }
    return names;
}

// With nothing withheld the image is D7 77 F7, since features 2, 4, 8, 12 and 20 are not own. The
// two bit orders run in opposite directions: `withheld` 0x80 removes feature 7, which is bit 0x01
// of the first byte, leaving D6.
rope_t *sq_server_features_own_bitmap_without(uint32_t withheld) {
    tl_bitmap_t *own = tl_bitmap_create(SQ_SERVER_FEATURES_COUNT);
    for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
        if (FEATURES[n].own && (withheld & (1u << n)) == 0)
            tl_bitmap_set_bit(own, n);
    // The division is exact only while the feature count is a multiple of 8; 24 gives 3 bytes.
    uint8_t bytes[SQ_SERVER_FEATURES_COUNT / 8];
    tl_bitmap_store_bytes(own, bytes, sizeof bytes);
    tl_bitmap_destroy(own);
    return rope_create_bytes(bytes, sizeof bytes);
}

void sq_server_features_check(const sq_server_features_t *features) {
    // The NULL test comes first because the two mark tests read through the pointer.
    TL_ASSERT(features != nullptr, "Server feature is NULL.");
    TL_ASSERT(features->magic1 == SQ_SERVER_FEATURES_MAGIC1, "Server feature MAG1.");
    TL_ASSERT(features->magic2 == SQ_SERVER_FEATURES_MAGIC2, "Server feature MAG2.");
}
