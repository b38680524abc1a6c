// Command-line parameters: an argument string parsed into 36 parameters named
// "0"-"9" and "A"-"Z", each with a sign (on, off, neutral) and a value text.
//
// "+N" turns N on, "-N" turns it off, "=N" only gives a value; the rest of the
// argument after the name is the value. Words without a sign fill the digit
// parameters 0 to 9 in order. An argument starting with a double quote runs to the
// next double quote (blanks included). Parse errors come back as a report text that
// repeats the argument string with a caret under each failing position.
//
// Names are upper-case letters and digits; another character asserts. Every
// operation checks the record first. Broken preconditions are assertions of module
// "comline". No lock: a command line belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

constexpr uint32_t COMLINE_MAGIC1 = 0x1923573B;
constexpr uint32_t COMLINE_MAGIC2 = 0xF7F26EBC;

constexpr int CL_PARAMETER_COUNT = 36;

// Sign codes.
constexpr char CL_ON = 'Y';       // shown "+"
constexpr char CL_OFF = 'C';      // shown "-"
constexpr char CL_NEUTRAL = 'g';  // shown "="

struct comline_t {
    uint32_t magic1;                      // 0 once destroyed
    char signs[CL_PARAMETER_COUNT];       // one sign code per parameter
    rope_t *values[CL_PARAMETER_COUNT];   // one value per parameter, empty when none
    int32_t mode;                         // mode word of the last successful parse
    void *context;                        // context pointer of the last successful parse
    uint32_t magic2;                      // 0 once destroyed
};

// New command line, every parameter neutral and empty, mode 0, context NULL. The
// caller owns it (`cl_destroy`).
comline_t *cl_create();
// New command line with the same signs, values, mode and context.
comline_t *cl_copy(const comline_t *cl);
// Frees the values and the record (magic words zeroed first).
void cl_destroy(comline_t *cl);
// Every parameter neutral and empty, mode 0, context NULL.
void cl_clear(comline_t *cl);
// Asserts "p_cl==NULL!", "Magic1 failed!", "Magic2 failed!".
void cl_check(const comline_t *cl);

// Parses `args` (NUL-terminated). NULL on success: the parameters are set and
// `mode` and `context` kept. On failure a new rope (the caller destroys it) holding
// the report, and the command line is cleared. With `system_command_line`, "+0" to
// "+8" name parameters 1 to 9 and "+9"/"-9" are refused.
rope_t *cl_par(comline_t *cl, const char *args, int32_t mode, void *context, bool system_command_line);

// Setters. A sign other than the three codes asserts "cl_s_b: Sign argument has bad value.".
void cl_s_b(comline_t *cl, char name, char sign);
void cl_s_v(comline_t *cl, char name, const char *text);
void cl_s_bv(comline_t *cl, char name, char sign, const char *text);
// Sets the sign only where it is neutral and the value only where it is empty.
void cl_default(comline_t *cl, char name, char sign, const char *text);

// The sign code; asserts "cl_g_b: About to return bad value." on a corrupt one.
char cl_g_b(const comline_t *cl, char name);
// The value text; valid until the parameter changes.
const char *cl_g_v(const comline_t *cl, char name);
bool cl_v_empty(const comline_t *cl, char name);
// True when on, false when off; neutral asserts "cl_is: Parameter has unspecified value.".
bool cl_is(const comline_t *cl, char name);
// True when on, false when off, `default_value` when neutral.
bool cl_ihb(const comline_t *cl, char name, bool default_value);
int32_t cl_g_mode(const comline_t *cl);
void *cl_g_context(const comline_t *cl);

// New rope: a dump listing every set parameter (sign not neutral or value not empty).
rope_t *cl_dmp(const comline_t *cl);
// New rope: each digit whose value is not empty, then each letter on (upper case)
// or off (lower case), in index order.
rope_t *cl_digits(const comline_t *cl);
// Writes into the empty `rope` an argument string that parses back to the same
// parameters. Asserts "cl_unp: Argument rope is non-empty." and, for a value holding
// both a blank and a double quote, "cl_unp: Parameter string contains both ' ' and '\"'.".
void cl_unp(const comline_t *cl, rope_t *rope);

// "+", "-" or "=" for a sign code ("?" for anything else).
const char *cl_sign_char(char sign);
// Name character to index 0-35 and back. Assert "comline.cl_cti: Bad parameter name
// argument!" and "Argument is out of range.".
int cl_cti(char name);
char cl_itc(int index);

// Appends position - 1 blanks, "^\n", `message` and "\n" to `report`. Position 0
// asserts "errmess: Position argument is zero.".
void errmess(rope_t *report, uwide position, const char *message);
