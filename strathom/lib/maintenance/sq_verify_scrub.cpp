#include "maintenance/sq_verify_scrub.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_verify_scrub";

namespace {

constexpr const char *kNames[] = {"ClustersFast", "BLOBsFast"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

errstack_t *sq_verify_scrub_parse_types(const char *text, uint64_t *mask) {
    if (text == nullptr)
        text = "";
    if (tl_string_equal(text, "None", TL_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0')
        return es_create(SQ_ERROR_BAD_SETTING, "Empty verify scrub type.");
    uint64_t result = 0;
    const char *p = text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        const char *name = p;
        while (*p != '\0' && *p != ',' && !is_blank(*p))
            ++p;
        if (p == name)
            return es_create(SQ_ERROR_BAD_SETTING, "Missing verify scrub type in \"%s\".", text);
        const std::string word(name, static_cast<size_t>(p - name));
        unsigned bit = 0;
        while (bit < 2 && !tl_string_equal(word.c_str(), kNames[bit], TL_CASE_INSENSITIVE))
            ++bit;
        if (bit == 2)
            return es_create(SQ_ERROR_BAD_SETTING, "\"%s\" is not the name of a verify scrub type.", word.c_str());
        result |= 1ULL << bit;
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        ++p;  // the separator
        if (*p == '\0')
            return es_create(SQ_ERROR_BAD_SETTING, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = result;
    return nullptr;
}

rope_t *sq_verify_scrub_types_text(uint64_t mask) {
    TL_ASSERT(mask <= SQ_VERIFY_SCRUB_MASK_ALL, "Invalid verify scrub type mask.");
    mask &= SQ_VERIFY_SCRUB_MASK_ALL;
    if (mask == 0)
        return rope_create("None");
    rope_t *text = rope_create(nullptr);
    for (unsigned bit = 0; bit < 2; ++bit) {
        if ((mask & (1ULL << bit)) == 0)
            continue;
        if (!rope_is_empty(text))
            rope_append_char(text, ',');
        rope_append_string(text, kNames[bit]);
    }
    return text;
}

errstack_t *sq_verify_scrub_types_check(uint64_t mask) {
    if (mask <= SQ_VERIFY_SCRUB_MASK_ALL)
        return nullptr;
    return es_create(SQ_ERROR_BAD_SETTING, "The verify scrub type is invalid.");
}
