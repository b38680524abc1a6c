// Settings text block (format version 2) and the value texts of the settings.
//
// A block is filler (blanks, line feeds and "#" comments to the end of the line; a
// tab is not filler), the line "=====(BeginStrathomSettingsV2)=====", "name value"
// lines (names of the settings table, any case, each at most once; the value runs
// to the end of the line without trailing blanks and tabs), and the line
// "=====(EndStrathomSettingsV2)=====", after which only filler may follow. Settings
// not named keep their defaults.
//
// Every error stack returned by a block reader has code 9 (SQ_ERROR_BAD_SETTING) and
// is the caller's. No lock: the settings object's rules apply. Misuse (a string
// setting handed to the integer converter, a text asked for a setting that has none)
// is an assertion of module "sq_settings_text".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;

// The marker lines of a block.
extern const char *const SQ_SETTINGS_TEXT_BEGIN;  // "=====(BeginStrathomSettingsV2)====="
extern const char *const SQ_SETTINGS_TEXT_END;    // "=====(EndStrathomSettingsV2)====="

// Receivers of the lines of `sq_settings_parse_text`. The string receiver's error
// ends the reading and is returned (code set to 9).
typedef void (*sq_settings_integer_receiver_t)(void *target, uint32_t number, int64_t value);
typedef errstack_t *(*sq_settings_string_receiver_t)(void *target, uint32_t number, const char *text);

// Converts the value text of integer setting `number` (a string setting asserts
// "Expected an integer settings field, not %llu.") into `*value`: sizes with
// 1024-based suffixes, durations, keywords (any case) as the setting takes them.
// Errors have code 9. A deprecated setting logs a Warning to the program's event log
// ("The %s setting has been deprecated. The setting no longer has an effect."),
// returns NULL and leaves `*value` unset: callers store nothing for it.
[[nodiscard]] errstack_t *sq_settings_parse_value(uint64_t number, const char *text, int64_t *value);
// A new rope (the caller's) with the written text of the setting's current value
// (string settings quoted, with backslashes before quotes and backslashes); NULL
// for a deprecated setting without one. An active setting without a written text
// (ClusterHeaderVersion_) asserts "Unknown setting field.".
rope_t *sq_settings_value_text(const sq_settings *settings, uint64_t number);

// Resets `settings` to the table defaults, reads the block in `rope` and applies each
// line (deprecated settings ignored), then verifies all settings. On a verification
// failure `*failed_number` gets the setting's number and, when the block named it,
// `*failed_line` its line and "Error at line %llu." is pushed. Either pointer may be
// NULL; they are set to 196 and 0 first. The object is left partly changed on failure.
[[nodiscard]] errstack_t *sq_settings_read_text(const rope_t *rope, sq_settings *settings, uint32_t *failed_number,
                                                uint64_t *failed_line);
// Reads the file at `path` as text and calls `sq_settings_read_text`; a file that
// cannot be read returns the file layer's error.
[[nodiscard]] errstack_t *sq_settings_load_text_file(sq_settings *settings, const char *path);
// Reads a block from `text` and hands each line to the receivers (integer settings
// converted; deprecated ones skipped; string settings unquoted), with no reset and
// no verification. For settings arrays.
[[nodiscard]] errstack_t *sq_settings_parse_text(const char *text, void *target,
                                                 sq_settings_integer_receiver_t set_integer,
                                                 sq_settings_string_receiver_t set_string);

// Logs at Notice "Changed %u repository settings." and then, for each setting whose
// records differ in number order, "%s has changed from %s to %s." (name, old and new
// value text; a setting without a written text shows its decimal value). `log` may
// be NULL.
void sq_settings_report_changes(const sq_settings *old_settings, const sq_settings *new_settings, log_t *log);
