/*
 * Keeps put-off stitches in one queue per source tag, inside a map ordered by the tags' bytes.
 * Adding fills the queues within two bounds; a consumer can drain them by asking for the first
 * source, taking its stitches until none is left, and asking again. Adding, taking and clearing
 * keep stitch_count equal to the summed queue lengths and leave no empty queue in the map, which
 * the source queries and the destroy checks depend on. The object has to be emptied before it is
 * destroyed.
 */
#include "blob/sq_defer_blob_stitches.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_defer_blob_stitches";

struct sq_defer_blob_stitches_t {
    uint32_t magic1;
    uint64_t maximum_sources;
    uint64_t maximum_stitches;
    uint64_t tag_width;
    // Kept beside the queues so that the bound check and the count query need no walk over the
    // map.
    uint64_t stitch_count;
    // Ordered by tag so that the first source is always the same one.
    std::map<std::string, std::deque<sq_deferred_stitch_t>> sources;
    uint32_t magic2;
};

namespace {

// The length is passed explicitly, so zero bytes inside a tag are part of the key; `tag` must
// point to at least tag_width readable bytes.
std::string key_of(const sq_defer_blob_stitches_t *stitches, const void *tag) {
    TL_ASSERT(tag != nullptr, "Invalid BLOB tag width.");
    return std::string(static_cast<const char *>(tag), stitches->tag_width);
}

}  // namespace

void sq_defer_blob_stitches_check(const sq_defer_blob_stitches_t *stitches) {
    if (stitches == nullptr) {
        TL_FAIL("Defer BLOB stitches object is NULL.");
        return;
    }
    TL_ASSERT(stitches->magic1 == SQ_DEFER_BLOB_STITCHES_MAGIC1, "Defer BLOB stitches object Mag1.");
    TL_ASSERT(stitches->magic2 == SQ_DEFER_BLOB_STITCHES_MAGIC2, "Defer BLOB stitches object Mag2.");
}

sq_defer_blob_stitches_t *sq_defer_blob_stitches_create(uint64_t source_count, uint64_t stitch_count,
                                                        uint64_t tag_width) {
    auto *stitches = new sq_defer_blob_stitches_t{};
    stitches->magic1 = SQ_DEFER_BLOB_STITCHES_MAGIC1;
    stitches->maximum_sources = source_count;
    stitches->maximum_stitches = stitch_count;
    stitches->tag_width = tag_width;
    stitches->magic2 = SQ_DEFER_BLOB_STITCHES_MAGIC2;
    return stitches;
}

void sq_defer_blob_stitches_destroy(sq_defer_blob_stitches_t *stitches) {
    sq_defer_blob_stitches_check(stitches);
    TL_ASSERT(stitches->sources.empty(),
              "Destroying sq_defer_blob_stitches_t with %llu BLOB(s) that have deferred stitches.",
              static_cast<unsigned long long>(stitches->sources.size()));
    TL_ASSERT(stitches->stitch_count == 0, "Destroying sq_defer_blob_stitches_t with %llu deferred stitches.",
              static_cast<unsigned long long>(stitches->stitch_count));
    stitches->magic1 = SQ_DEFER_BLOB_STITCHES_DEAD1;
    stitches->magic2 = SQ_DEFER_BLOB_STITCHES_DEAD2;
    delete stitches;
}

bool sq_defer_blob_stitches_add(sq_defer_blob_stitches_t *stitches, const void *tag,
                                const sq_deferred_stitch_t *stitch) {
    sq_defer_blob_stitches_check(stitches);
    TL_ASSERT(stitch->length != 0, "Invalid length.");
    // The stitch bound is tested before the tag is looked up, the source bound just for a tag
    // without a queue. With room for 2 sources and 3 stitches, stitches for A, B and A are
    // accepted and a fourth is refused whatever its tag; after A and B alone, one for C is refused
    // although a stitch is still free.
    if (stitches->stitch_count >= stitches->maximum_stitches)
        return false;
    const std::string key = key_of(stitches, tag);
    auto found = stitches->sources.find(key);
    if (found == stitches->sources.end()) {
        if (stitches->sources.size() >= stitches->maximum_sources)
            return false;
        found = stitches->sources.emplace(key, std::deque<sq_deferred_stitch_t>{}).first;
    }
    found->second.push_back(*stitch);
    ++stitches->stitch_count;
    return true;
}

bool sq_defer_blob_stitches_first_source(const sq_defer_blob_stitches_t *stitches, void *tag) {
    sq_defer_blob_stitches_check(stitches);
    if (stitches->sources.empty())
        return false;
    // begin() is the smallest tag in byte order. The caller's buffer must hold tag_width bytes.
    std::memcpy(tag, stitches->sources.begin()->first.data(), stitches->tag_width);
    return true;
}

bool sq_defer_blob_stitches_has_source(const sq_defer_blob_stitches_t *stitches, const void *tag) {
    sq_defer_blob_stitches_check(stitches);
    return stitches->sources.count(key_of(stitches, tag)) != 0;
}

bool sq_defer_blob_stitches_take(sq_defer_blob_stitches_t *stitches, const void *tag, sq_deferred_stitch_t *stitch) {
    sq_defer_blob_stitches_check(stitches);
    // A queue found here has at least one stitch, because the take that empties a queue also
    // erases it, so front() needs no test of its own.
    auto found = stitches->sources.find(key_of(stitches, tag));
    if (found == stitches->sources.end())
        return false;
    *stitch = found->second.front();
    found->second.pop_front();
    --stitches->stitch_count;
    if (found->second.empty())
        stitches->sources.erase(found);
    return true;
}

void sq_defer_blob_stitches_clear(sq_defer_blob_stitches_t *stitches) {
    sq_defer_blob_stitches_check(stitches);
    stitches->sources.clear();
    stitches->stitch_count = 0;
}

uint64_t sq_defer_blob_stitches_count(const sq_defer_blob_stitches_t *stitches) {
    sq_defer_blob_stitches_check(stitches);
    return stitches->stitch_count;
}

uint64_t sq_defer_blob_stitches_source_count(const sq_defer_blob_stitches_t *stitches) {
    sq_defer_blob_stitches_check(stitches);
    return stitches->sources.size();
}
