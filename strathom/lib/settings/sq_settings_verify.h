// Settings verification: the rule each setting must satisfy before a settings object
// is used to create, open or change a store (ranges, enumerations and relations to
// other settings of the same object), the check of a whole object in number order,
// and the rules that compare a new value with the current one.
//
// Every refusal is a new error stack (the caller's) with code 9 (SQ_ERROR_BAD_SETTING);
// nothing here changes the settings object. Relations read the other settings' current
// values in the same object, so a whole object is checked by `sq_settings_verify_all`.
// No lock: the settings object's rules apply. Misuse is an assertion of module
// "sq_settings_verify".
#pragma once

#include <cstdint>

struct errstack_t;
struct sq_settings;

// Checks setting `number` (0 to 195; a larger number asserts "Settings field %llu out
// of range."). A string setting goes to `sq_settings_verify_str` with its text.
// Deprecated settings always pass.
[[nodiscard]] errstack_t *sq_settings_verify(const sq_settings *settings, uint64_t number);
// The rules of the string settings (S3 settings, INIFilePath) for `text`.
[[nodiscard]] errstack_t *sq_settings_verify_str(const sq_settings *settings, uint64_t number, const char *text);
// Verifies settings 0 to 195 in number order and stops at the first failure, whose
// number goes to `*failed` (may be NULL); 196 there when all pass.
[[nodiscard]] errstack_t *sq_settings_verify_all(const sq_settings *settings, uint32_t *failed);
// The change rule of BLOBTreeMaximumSubTrees (165): the new object's value must not
// exceed 4294967295 nor be lower than the current object's value.
[[nodiscard]] errstack_t *sq_settings_check_subtree_growth(const sq_settings *current, const sq_settings *updated);
// Integer setting `number` must lie in `low`..`high`: else "%s setting must be between
// %lld and %lld.".
[[nodiscard]] errstack_t *sq_settings_check_range(const sq_settings *settings, uint64_t number, int64_t low,
                                                  int64_t high);
