// Line macros: 36 single-character macros named "0"-"9" and "A"-"Z", and the
// substitution of "$" references in a line.
//
// References: "$" and a macro name insert the macro's text; "$$" gives "$"; "$/",
// "$." and "$]" give the path separator; "$[" gives "." and the path separator. Any
// other character after "$" (the end of the line included) is a bad reference.
//
// A set belongs to one thread at a time. Misuse is an assertion of module "linemac".
#pragma once

#include <cstdint>

struct rope_t;

constexpr uint32_t LINEMAC_MAGIC1 = 0x84690F35;
constexpr uint32_t LINEMAC_MAGIC2 = 0x85E86821;

constexpr int LM_MACRO_COUNT = 36;

// "linemac" in the object-type registry. Both magic words are 0 once destroyed.
struct linemac_t {
    uint32_t magic1;
    rope_t *macros[LM_MACRO_COUNT];  // texts of "0"-"9" then "A"-"Z"
    uint32_t magic2;
};

// A new set with every macro empty; the caller destroys it.
linemac_t *lm_create();
// A new set with copies of all texts.
linemac_t *lm_copy(const linemac_t *set);
// Every macro empty.
void lm_clear(linemac_t *set);
// True for "0"-"9" and "A"-"Z".
bool lm_is_macro_name(char c);
// Sets / gets a macro's text (the result is valid until the macro changes). Another
// character asserts "Argument character is not a macro name.".
void lm_set(linemac_t *set, char name, const char *text);
const char *lm_get(const linemac_t *set, char name);
// Writes the substituted `line` into the empty `rope` (else asserts "lm_sub:
// Argument rope is not empty."). False on success; true on a bad reference, with
// the rope emptied.
bool lm_sub(const linemac_t *set, const char *line, rope_t *rope);
// `lm_sub` of the rope's text; the rope's content is replaced only on success.
// Returns the failure flag.
bool lm_sub_rope(const linemac_t *set, rope_t *rope);
// Frees the texts and the record; NULL is ignored.
void lm_destroy(linemac_t *set);
// Macro index: "0"-"9" give 0-9, "A"-"Z" 10-35; another character asserts
// "linemac.chin: Argument character is not a macro name.".
int chin(char c);
// Asserts "p_lm==NULL!", "Magic1 failed!", "Magic2 failed!".
void lm_check(const linemac_t *set);
