/*
 * Expands "$" references in a line from a set of 36 macro texts, held as one rope per macro. A set
 * starts in lm_create or lm_copy, is filled by lm_set and ends in lm_destroy; functions given an
 * existing set run lm_check before touching its ropes. Names become array positions through
 * index_of, which lm_is_macro_name and chin share. lm_sub builds the expansion in an empty rope,
 * and lm_sub_rope wraps it to replace a rope's own text.
 */
#include "text/linemac.h"

#include "base/assertion.h"
#include "files/path_syntax.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "linemac";

namespace {

// Index of a macro name, or -1 after the caller's assertion.
int index_of(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

// Returns a record with valid magic words but NULL ropes; lm_create and lm_copy must fill all 36
// entries before handing it out, since the other functions use them unchecked.
linemac_t *allocate() {
    auto *set = static_cast<linemac_t *>(mem_alloc(sizeof(linemac_t)));
    set->magic1 = LINEMAC_MAGIC1;
    for (int i = 0; i < LM_MACRO_COUNT; ++i)
        set->macros[i] = nullptr;
    set->magic2 = LINEMAC_MAGIC2;
    return set;
}

}  // namespace

void lm_check(const linemac_t *set) {
    TL_ASSERT(set != nullptr, "p_lm==NULL!");
    if (set == nullptr)
        return;
    TL_ASSERT(set->magic1 == LINEMAC_MAGIC1, "Magic1 failed!");
    TL_ASSERT(set->magic2 == LINEMAC_MAGIC2, "Magic2 failed!");
}

int chin(char c) {
    int index = index_of(c);
    TL_ASSERT(index >= 0, "linemac.chin: Argument character is not a macro name.");
    // Falls back to macro 0 if the assertion returns, so the result is always a valid index.
    // Callers that must not touch macro 0 by mistake test the name first, as lm_set does.
    return index < 0 ? 0 : index;
}

bool lm_is_macro_name(char c) { return index_of(c) >= 0; }

linemac_t *lm_create() {
    linemac_t *set = allocate();
    for (int i = 0; i < LM_MACRO_COUNT; ++i)
        set->macros[i] = rope_create(nullptr);
    return set;
}

linemac_t *lm_copy(const linemac_t *set) {
    lm_check(set);
    linemac_t *copy = allocate();
    for (int i = 0; i < LM_MACRO_COUNT; ++i)
        copy->macros[i] = rope_copy(set->macros[i]);
    return copy;
}

void lm_clear(linemac_t *set) {
    lm_check(set);
    for (int i = 0; i < LM_MACRO_COUNT; ++i)
        rope_clear(set->macros[i]);
}

void lm_set(linemac_t *set, char name, const char *text) {
    lm_check(set);
    TL_ASSERT(lm_is_macro_name(name), "Argument character is not a macro name.");
    if (!lm_is_macro_name(name))
        return;
    rope_set_string(set->macros[chin(name)], text);
}

const char *lm_get(const linemac_t *set, char name) {
    lm_check(set);
    TL_ASSERT(lm_is_macro_name(name), "Argument character is not a macro name.");
    if (!lm_is_macro_name(name))
        return "";
    return rope_get_string(set->macros[chin(name)]);
}

bool lm_sub(const linemac_t *set, const char *line, rope_t *rope) {
    lm_check(set);
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "lm_sub: Argument rope is not empty.");
    TL_ASSERT(line != nullptr, "lm_sub: Line is NULL.");
    if (rope == nullptr || !rope_is_empty(rope) || line == nullptr)
        return true;
    // Single pass: inserted macro texts are not scanned again. With A holding "x$B", the line
    // "$A$$" gives "x$B$".
    for (const char *p = line; *p != '\0'; ++p) {
        if (*p != '$') {
            rope_append_char(rope, *p);
            continue;
        }
        const char next = *++p;  // the end of the line is a bad reference too
        if (lm_is_macro_name(next)) {
            rope_append_rope(rope, set->macros[chin(next)]);
        } else if (next == '$') {
            rope_append_char(rope, '$');
        } else if (next == '/' || next == '.' || next == ']') {
            rope_append_char(rope, PATH_SEPARATOR);
        } else if (next == '[') {
            rope_append_char(rope, '.');
            rope_append_char(rope, PATH_SEPARATOR);
        } else {
            // Returning here also keeps the loop from stepping past the NUL when "$" ends the
            // line.
            rope_clear(rope);
            return true;
        }
    }
    return false;
}

bool lm_sub_rope(const linemac_t *set, rope_t *rope) {
    lm_check(set);
    TL_ASSERT(rope != nullptr, "lm_sub_rope: Rope is NULL.");
    if (rope == nullptr)
        return true;
    // A second rope is needed because lm_sub wants an empty target while it still reads the old
    // text. Exactly one of the two calls below disposes of it.
    rope_t *result = rope_create(nullptr);
    bool failed = lm_sub(set, rope_get_string(rope), result);
    if (failed)
        rope_destroy(result);
    else
        rope_destroy_into(result, rope);
    return failed;
}

void lm_destroy(linemac_t *set) {
    if (set == nullptr)
        return;
    lm_check(set);
    for (int i = 0; i < LM_MACRO_COUNT; ++i) {
        rope_destroy(set->macros[i]);
        set->macros[i] = nullptr;
    }
    set->magic1 = 0;
    set->magic2 = 0;
    mem_free(set);
}
