#include "blob/sq_blob_budget.h"

#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_blob_budget";

namespace {

// Operation names by bit.
constexpr const char *kNames[] = {"ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

}  // namespace

rope_t *sq_blob_budget_mask_to_text(uint64_t mask) {
    TL_ASSERT(mask <= SQ_BLOB_BUDGET_MASK_ALL, "Invalid BLOB budget mask.");
    mask &= SQ_BLOB_BUDGET_MASK_ALL;
    if (mask == 0)
        return rope_create("Disabled");
    rope_t *text = rope_create(nullptr);
    for (unsigned bit = 0; bit < 3; ++bit) {
        if ((mask & (1ULL << bit)) == 0)
            continue;
        if (!rope_is_empty(text))
            rope_append_char(text, ',');
        rope_append_string(text, kNames[bit]);
    }
    return text;
}

errstack_t *sq_blob_budget_text_to_mask(const char *text, uint64_t *mask) {
    if (text == nullptr)
        text = "";
    if (tl_string_equal(text, "Disabled", TL_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    const std::string all(text);
    std::string::size_type start = 0;
    while (start <= all.size()) {
        std::string::size_type end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string piece = all.substr(start, end - start);
        if (!piece.empty()) {
            unsigned bit = 0;
            while (bit < 3 && !tl_string_equal(piece.c_str(), kNames[bit], TL_CASE_INSENSITIVE))
                ++bit;
            if (bit == 3)
                return es_create(SQ_ERROR_BAD_SETTING, "\"%s\" is not the name of an operation which can be budgeted.",
                                 piece.c_str());
            result |= 1ULL << bit;
        }
        start = end + 1;
    }
    *mask = result;
    return nullptr;
}

errstack_t *sq_blob_budget_check_mask(uint64_t mask) {
    if (mask <= SQ_BLOB_BUDGET_MASK_ALL)
        return nullptr;
    return es_create(SQ_ERROR_BAD_SETTING, "The BLOB budget mask has invalid bits set.");
}
