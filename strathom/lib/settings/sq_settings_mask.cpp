/*
 * Joins the names of a mask's set bits, lowest bit first, adding a comma only once text exists:
 * mask 5 with count 3 joins names[0] and names[2].
 */
#include "settings/sq_settings_mask.h"

#include "text/rope.h"

rope_t *sq_settings_mask_text(uint64_t mask, const char *const *names, unsigned count, const char *none) {
    rope_t *text = rope_create(nullptr);
    for (unsigned bit = 0; bit < count; ++bit) {
        if ((mask & (1ULL << bit)) == 0)
            continue;
        if (!rope_is_empty(text))
            rope_append_char(text, ',');
        rope_append_string(text, names[bit]);
    }
    if (rope_is_empty(text))
        rope_set_string(text, none);
    return text;
}
