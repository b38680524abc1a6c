// Observation registry: a table of named value texts that long operations publish
// and other threads read while the operation runs.
//
// Producers attach to an observe object as contexts and either set values directly
// or register observation functions that compute a value text when the table is
// refreshed. Two observe objects can be linked (`tl_observe_attach`) so that a
// refresh of the observer pulls every value of the observed object.
//
// Concurrency: every operation holds the object's lock ("observe lock mutex") for
// its whole run, including the calls of observation functions, which therefore
// must not call back into the same object. A pull takes the observer's lock first,
// then the observed object's. Destroy waits until every attached context has
// detached. Misuse is an assertion of module "tl_observe".
//
// Results: NULL or an error stack owned by the caller; errors made here carry code
// -1. Lookups never fail: a missing value reads "Unavailable".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "log/log.h"
#include "threads/tl_mutex.h"

struct array_t;
struct errstack_t;
struct mutex_variable_t;
struct o_stream_t;

constexpr uint32_t TL_OBSERVE_MAGIC1 = 0x9ACC1095;
constexpr uint32_t TL_OBSERVE_MAGIC2 = 0xD2470B16;
constexpr uint32_t TL_OBSERVE_DEAD1 = 0x6533EF6A;
constexpr uint32_t TL_OBSERVE_DEAD2 = 0x2DB8F4E9;

// Longest description and value texts (each stored with its NUL).
constexpr uwide TL_OBSERVE_DESCRIPTION_MAX = 80;
constexpr uwide TL_OBSERVE_VALUE_MAX = 127;
constexpr uwide TL_OBSERVE_VALUE_SIZE = TL_OBSERVE_VALUE_MAX + 1;
// Value entries a new object starts with.
constexpr uwide TL_OBSERVE_INITIAL_VALUES = 16;

// The description under which one observe object pulls the values of another.
constexpr const char *TL_OBSERVE_ATTACHED = "Observe Attached";
// The value read for a description that is not present.
constexpr const char *TL_OBSERVE_UNAVAILABLE = "Unavailable";

// One value: description and value text, both NUL-terminated.
struct tl_observe_value_t {
    char description[TL_OBSERVE_DESCRIPTION_MAX + 1];
    char value[TL_OBSERVE_VALUE_SIZE];
};

// Writes the value text (at most 127 characters) for `context` into `buffer` of
// TL_OBSERVE_VALUE_SIZE bytes; NULL or an error stack (passed on unchanged).
typedef errstack_t *(*tl_observe_function_t)(void *context, char *buffer);

// "observe" in the object-type registry. The fields belong to this module.
struct tl_observe_t {
    uint32_t magic1;
    tl_mutex_t lock;               // guards everything below
    mutex_variable_t *attached;    // number of attached contexts
    uint32_t value_count;          // valid entries at the front of `values`
    array_t *values;               // of tl_observe_value_t
    array_t *contexts;             // of context entries, in attachment order
    uint32_t magic2;
};

// A new empty object in `*observe` (the caller destroys it), or an error when the
// attached-count variable cannot be made.
[[nodiscard]] errstack_t *tl_observe_create(tl_observe_t **observe);
// Waits until no context is attached, then frees everything.
void tl_observe_destroy(tl_observe_t *observe);
// Asserts "tl_observe_check: Observe is NULL.", "... Observe MAG1.", "... Observe
// MAG2."; at TL_CHECK_FULL also "tl_observe_check: Too many elements in data array.".
void tl_observe_check(const tl_observe_t *observe, uint32_t strength);

// Adds `context` with no functions and raises the attached count; an attached
// context changes nothing.
void tl_observe_attach_context(tl_observe_t *observe, void *context);
// Drops `context` and its functions and lowers the attached count; its values stay.
// An absent context changes nothing.
void tl_observe_detach_context(tl_observe_t *observe, void *context);

// Registers `function` of the attached `context` under `description` (cut to 80
// characters; it must not exist for any context, ignoring case), calls it once and
// stores its value. The function's error is returned and nothing registered.
[[nodiscard]] errstack_t *tl_observe(tl_observe_t *observe, tl_observe_function_t function, void *context,
                                     const char *description, uint32_t hint);
// Drops the function of `context` under `description`, and with `remove_value` also
// its value (as `tl_observe_remove`).
[[nodiscard]] errstack_t *tl_observe_deregister(tl_observe_t *observe, void *context, const char *description,
                                                bool remove_value, uint32_t hint);

// Stores `value` under `description` (cut to 127 and 80 characters): the first exact
// match searched from `hint` (wrapping) receives it; a hint at or above the count, or
// no match, appends a new entry.
void tl_observe_set_value(tl_observe_t *observe, const char *description, const char *value, uint32_t hint);
// Removes the value at `hint` when its description matches exactly, else the first
// match ignoring case; later entries move down. Absent: "tl_observe_remove:
// Description \"%s\" could not be found".
[[nodiscard]] errstack_t *tl_observe_remove(tl_observe_t *observe, const char *description, uint32_t hint);

// Calls every registered function (contexts in attachment order, functions in
// registration order) and stores its value; an "Observe Attached" function pulls
// the values of its observe object. Stops at and returns the first error.
[[nodiscard]] errstack_t *tl_observe_refresh(tl_observe_t *observe);

uint32_t tl_observe_count(tl_observe_t *observe);
// Copies the entry found as by `tl_observe_set_value` into `*entry`; a hint at or
// above the count, or no match, gives `description` with the value "Unavailable".
void tl_observe_get_value(tl_observe_t *observe, const char *description, uint32_t hint, tl_observe_value_t *entry);
// Replaces the content of `values` (elements of tl_observe_value_t) by copies of the
// valid entries.
void tl_observe_get_values(tl_observe_t *observe, array_t *values);
// "%s = %s\n" per value to `stream`; "%s = %s" per value to `log` at `level`.
void tl_observe_print(tl_observe_t *observe, o_stream_t *stream);
void tl_observe_log(tl_observe_t *observe, log_t *log, log_level level);
// Drops every value and every context with its functions (they count as detached).
void tl_observe_clear(tl_observe_t *observe);

// Links observer `b` to observed `a`: each becomes a context of the other and `b`
// registers `tl_observe_attached_function` for `a` under "Observe Attached". An
// object observes at most one other: a second link fails ("Observe objects may only
// be observed by one observer") and is undone.
[[nodiscard]] errstack_t *tl_observe_attach(tl_observe_t *a, tl_observe_t *b);
// Undoes the link (nothing when `b` is not attached to `a`).
[[nodiscard]] errstack_t *tl_observe_detach(tl_observe_t *a, tl_observe_t *b);
// The observation function of a link: writes "Observe Attached".
[[nodiscard]] errstack_t *tl_observe_attached_function(void *context, char *buffer);
