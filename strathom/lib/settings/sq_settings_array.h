// Settings array: a sparse set of setting records keyed by setting number (the
// settings a client asks a server to change, or a full copy of a store's settings
// for a report), its conversions to and from settings objects and its forms on
// transaction channels.
//
// Channel forms (big-endian):
//   framed record: u32 size S (at most 4107), then one serialised record (S bytes);
//   "SetSettings" body: channel 1 u32 N, channel 2 u32 N and N u64 numbers, channel
//     3 u32 N and N signed 64-bit values (the entries numbered below 176), channel 4
//     one framed record per entry numbered 176 or more;
//   full array on one channel: u32 0 for an empty array, else u32 176, the values of
//     settings 0 to 175, then the framed records of settings 176 to 195.
//
// The array owns its records. No lock: an array belongs to one operation on one
// thread. Misuse is an assertion of module "sq_settings_array"; what a peer sends is
// checked and refused with an error, never an assertion: record sizes and counts are
// bounded before use, a record whose type differs from its setting's kind is refused,
// and the server half of "SetSettings" refuses settings that only the local
// administration may change (INIFilePath names a file the server reads).
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct hash_table_t;
struct log_t;
struct sq_setting;
struct sq_settings;
struct transact_t;

constexpr uint32_t SQ_SETTINGS_ARRAY_MAGIC1 = 0x664B4441;
constexpr uint32_t SQ_SETTINGS_ARRAY_MAGIC2 = 0x37D941D0;
constexpr uint32_t SQ_SETTINGS_ARRAY_DEAD1 = 0x99B4BBBE;
constexpr uint32_t SQ_SETTINGS_ARRAY_DEAD2 = 0xC826BE2F;

// Settings numbered below this travel as bare 64-bit values.
constexpr uint32_t SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT = 176;
// Value of `first_unknown` in `sq_settings_array_unknown_error` when all are known.
constexpr uint32_t SQ_SETTINGS_ARRAY_ALL_KNOWN = 0xFFFFFFFF;

// "settings_array" in the object-type registry.
struct sq_settings_array {
    uint32_t magic1;
    hash_table_t *values;  // int32_t number -> sq_setting * (owned)
    uint32_t magic2;
};

// ---- Object ------------------------------------------------------------------------

// A new empty array, the caller's (`sq_settings_array_destroy`).
sq_settings_array *sq_settings_array_create();
// Frees the records and the array. NULL asserts "Settings array must not be null.".
void sq_settings_array_destroy(sq_settings_array *array);
// Asserts "Settings array must not be null.", "Settings array mag1.", "Settings array
// mag2.". Every operation starts with it.
void sq_settings_array_check(const sq_settings_array *array);
// Number of entries.
uwide sq_settings_array_count(const sq_settings_array *array);
// Whether an entry for `number` is present.
bool sq_settings_array_contains(const sq_settings_array *array, int32_t number);

// ---- Values ------------------------------------------------------------------------

// The value of integer setting `number` (else asserts "Settings field must be an
// integer."); 0 when absent; a present string record asserts "Must be an integer
// setting.".
int64_t sq_settings_array_get_integer(const sq_settings_array *array, uint32_t number);
// The text of string setting `number` (else asserts "Settings field must be a
// string."), owned by the array until the entry changes; NULL when absent.
const char *sq_settings_array_get_string(const sq_settings_array *array, uint32_t number);
// Inserts or replaces an integer record; `number` must be an integer setting
// ("Settings field must be an integer.").
void sq_settings_array_set_integer(sq_settings_array *array, uint32_t number, int64_t value);
// Integer setting: converts the text (`sq_settings_parse_value`) and stores the value
// (a deprecated setting stores nothing). String setting: 4096 bytes or more is code 8
// "Value requires %llu bytes, maximum is %d." with "Error setting %s"; else stores a
// string record. Errors are the caller's.
[[nodiscard]] errstack_t *sq_settings_array_set_text(sq_settings_array *array, uint32_t number, const char *text);
// The record of `number`, owned by the array; absent asserts "Settings array must
// contain a value for %s." (then NULL).
const sq_setting *sq_settings_array_lookup(const sq_settings_array *array, uint32_t number);

// ---- Conversions -------------------------------------------------------------------

// Reads a settings text block into the array (no reset, no verification); errors
// carry code 9.
[[nodiscard]] errstack_t *sq_settings_array_parse_text(sq_settings_array *array, const char *text);
// Stores all 196 settings of `settings`.
void sq_settings_array_fill(sq_settings_array *array, const sq_settings *settings);
// Stores every entry numbered 0 to 195 into `settings` (others skipped; deprecated
// settings ignored by the settings object). A record whose type differs from its
// setting's kind is code 8 "Setting %s must hold an integer value." / "... a string
// value." and a refused string "Error applying settings array to settings object.";
// either ends the operation (entries stored before stay stored).
[[nodiscard]] errstack_t *sq_settings_array_apply(const sq_settings_array *array, sq_settings *settings);
// Removes every entry of a create-time setting, logging "%s has been ignored." at
// Notice for each (`log` may be NULL).
void sq_settings_array_drop_create_time(sq_settings_array *array, log_t *log);
// NULL when `first_unknown` is SQ_SETTINGS_ARRAY_ALL_KNOWN or no entry is numbered
// `first_unknown` or higher; else code 10033 "The following settings are not
// recognized by the server: %s." with their names joined by ", ".
[[nodiscard]] errstack_t *sq_settings_array_unknown_error(const sq_settings_array *array, uint32_t first_unknown);

// ---- Transaction forms -------------------------------------------------------------
// Writes return the transaction's error (a copy) or NULL. Reads take what the peer
// sent; the framed records of a channel are read from the bytes already received, so
// the caller receives up to the peer's end first. On a read error the records stored
// so far stay in the array, which the caller discards.

// The client half of the "SetSettings" body (channels 1 to 4). An entry numbered
// below 176 that is no integer record asserts "Must be an integer setting.".
[[nodiscard]] errstack_t *sq_settings_array_write_set_settings(const sq_settings_array *array,
                                                               transact_t *transaction);
// The server half. Errors: the transaction's read errors unchanged; code 8 for counts
// that differ or exceed 176; code 10026 for a number that is no signed 32-bit value,
// a framed size above 4107 or a short record; code 8 "Error deserializing setting."
// for a malformed record; code 8 for a record whose type differs from its setting's
// kind; code 7 "%s can only be changed locally." for INIFilePath.
[[nodiscard]] errstack_t *sq_settings_array_read_set_settings(sq_settings_array *array, transact_t *transaction);
// The "SetSettings" body under the transaction's names: the same as the two above.
[[nodiscard]] errstack_t *sq_settings_array_send(const sq_settings_array *array, transact_t *transaction);
[[nodiscard]] errstack_t *sq_settings_array_receive(sq_settings_array *array, transact_t *transaction);
// The full array on `channel`. An array neither empty nor complete asserts "Settings
// array must contain every setting, or no settings.".
[[nodiscard]] errstack_t *sq_settings_array_write_channel(const sq_settings_array *array, transact_t *transaction,
                                                          uint32_t channel);
// Reads a full array from `channel`: a count above 176 is code 10026 "Maximum number
// of old-style settings is %u ,got %u."; then the framed records as below.
[[nodiscard]] errstack_t *sq_settings_array_read_channel(sq_settings_array *array, transact_t *transaction,
                                                         uint32_t channel);
// Writes one framed record.
[[nodiscard]] errstack_t *sq_setting_write_framed(transact_t *transaction, uint32_t channel,
                                                  const sq_setting *record);
// Reads framed records from the bytes received on `channel` until none are left,
// each stored under its own number (replacing an earlier entry).
[[nodiscard]] errstack_t *sq_settings_array_read_records(sq_settings_array *array, transact_t *transaction,
                                                         uint32_t channel);
