// Predefined settings sets: the settings a new store takes when a set is named in
// place of a settings text file ("default": the table defaults; "empty": a store
// that holds no data and needs little memory), the comment header of a settings
// text file written for a set, the help texts listing the sets, and the file names
// under which the texts are saved. "server" names the server configuration
// template, not a settings set.
//
// Set names are matched without regard to case. Stateless; any thread may call these.
// Error stacks returned are the caller's; misuse is an assertion of module "sq_save".
#pragma once

#include <cstdint>

struct errstack_t;
struct rope_t;
struct sq_settings;

// Appends the header of the named set to `header` and applies the set to `settings`:
// "default" makes it a full copy of a new settings object (new id, times, versions
// and defaults); "empty" changes its 18 settings. Another name: code -1 "The
// predefined settings name \"%s\" is not recognized.", nothing changed.
[[nodiscard]] errstack_t *sq_save_apply_predefined(const char *name, rope_t *header, sq_settings *settings);
// `sq_save_apply_predefined` with a scratch header.
[[nodiscard]] errstack_t *sq_save_predefined_settings(const char *name, sq_settings *settings);
// The text of a predefined set for saving, into the empty `rope` (else the assertion
// "Rope should be empty."): on success the header text (the settings block is not
// appended); on failure the rope stays empty. `flag` is reserved.
[[nodiscard]] errstack_t *sq_save_settings_text(const char *name, uint32_t flag, rope_t *rope);
// As `sq_save_settings_text`, except that "server" gives success with the rope still
// empty. The rope must be empty (else the assertion "Rope is not NULL.").
[[nodiscard]] errstack_t *sq_save_get_text(const char *name, uint32_t flag, rope_t *rope);
// The "server" text that the server's "ServerGet" handler sends: nothing is written
// and the result is success.
[[nodiscard]] errstack_t *sq_save_get_server_text(const char *name, rope_t *rope);
// Sets the empty `rope` (NULL asserts "Rope is NULL.", a non-empty one "File name is
// not empty.") to the current directory followed by "strathom_config.txt" for
// "server", else "strathom_settings.txt".
void sq_save_file_name(const char *name, rope_t *rope);
// The settings of a new store from the create call's settings argument: "_" followed
// by at least one character names a predefined set; any other non-empty text is the
// path of a settings text file; an empty text keeps the defaults. All settings are
// then verified. On success `*out` is a new object (the caller's); on failure NULL and
// the error: an unknown set name with code 8 (SQ_ERROR_INVALID_ARGUMENT), the text
// file's or the verification's errors as they come.
[[nodiscard]] errstack_t *sq_save_new_store_settings(const char *argument, sq_settings **out);
// New ropes (the caller's): the list of predefined settings sets, and the same
// followed by the predefined server configuration.
rope_t *sq_save_help();
rope_t *sq_save_help_with_server();
