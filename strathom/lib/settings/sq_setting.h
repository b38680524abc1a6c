// Setting value record: one setting's number, type and value (an integer, or a text
// of at most 4,095 bytes), and its fixed serialised form, the unit of the packed
// settings file and of settings sent in transactions.
//
// Serialised form, big-endian, no padding, no terminator after a text:
//   integer record: type word 0x06201E89, number (4), value (8)          = 16 bytes
//   string record:  type word 0x07410E5C, number (4), length L (4), text = 12 + L bytes
//
// Records live in caller storage (`sq_setting_init` ... `sq_setting_fini`) or on the
// heap (`sq_setting_create` ... `sq_setting_destroy`); a record owns its text. A
// record has no lock; it belongs to its holder. Every operation checks the record
// first; broken invariants are assertions of module "sq_setting".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct sq_settings_field;

constexpr uint32_t SQ_SETTING_MAGIC1 = 0x80DA6DC7;
constexpr uint32_t SQ_SETTING_MAGIC2 = 0x0DC53B0F;
constexpr uint32_t SQ_SETTING_DEAD1 = ~SQ_SETTING_MAGIC1;
constexpr uint32_t SQ_SETTING_DEAD2 = ~SQ_SETTING_MAGIC2;

// Type words; also the type tags of the serialised form.
constexpr uint32_t SQ_SETTING_TYPE_INTEGER = 0x06201E89;
constexpr uint32_t SQ_SETTING_TYPE_STRING = 0x07410E5C;

// Number of a record that holds no setting yet.
constexpr int32_t SQ_SETTING_NO_NUMBER = 196;
// Longest text, and the serialised sizes.
constexpr uwide SQ_SETTING_TEXT_MAX = 4095;
constexpr uint32_t SQ_SETTING_INTEGER_SIZE = 16;
constexpr uint32_t SQ_SETTING_STRING_HEADER_SIZE = 12;
constexpr uint32_t SQ_SETTING_SERIALISED_MAX = SQ_SETTING_STRING_HEADER_SIZE + SQ_SETTING_TEXT_MAX;  // 4107

// "setting" in the object-type registry.
struct sq_setting {
    uint32_t magic1;
    int32_t number;         // 0 to 195; 196 when no setting yet
    uint32_t type;          // SQ_SETTING_TYPE_*
    int64_t value;          // integer record's value; 0 in a string record
    char *text;             // string record's bytes, NUL-terminated, owned; NULL when empty
    uint32_t text_length;   // 0 to 4095; 0 in an integer record
    uint32_t magic2;
};

// Asserts "Setting is NULL.", "Setting mag1." and "Setting mag2." in this order.
void sq_setting_check(const sq_setting *record);

// Makes `record` (caller storage, not yet initialised) the record without a setting:
// number 196, integer, value 0, no text.
void sq_setting_init(sq_setting *record);
// Makes `record` (caller storage, not yet initialised) the default record of a table
// row: a string record with the row's default text when it has one, else an integer
// record with the row's default integer; number from the row.
void sq_setting_from_table(sq_setting *record, const sq_settings_field *row);
// Makes `destination` (caller storage, not yet initialised) a copy of `source`.
void sq_setting_init_copy(sq_setting *destination, const sq_setting *source);
// Frees the text and stamps the dead magic words (caller storage).
void sq_setting_fini(sq_setting *record);

// A new record without a setting, owned by the caller (`sq_setting_destroy`).
sq_setting *sq_setting_create();
// `sq_setting_fini`, then frees a record made by `sq_setting_create`.
void sq_setting_destroy(sq_setting *record);

// Makes `destination` (initialised) equal to `source`: number, type, value, text.
void sq_setting_assign(sq_setting *destination, const sq_setting *source);
// Makes the record an integer record with `value` (its text is dropped).
void sq_setting_set_integer(sq_setting *record, int64_t value);
// Makes the record a string record holding the NUL-terminated `text`; a text longer
// than 4,095 bytes asserts "String setting value is too large." and changes nothing.
void sq_setting_set_string(sq_setting *record, const char *text);
// The same for `length` bytes that may hold NULs.
void sq_setting_set_bytes(sq_setting *record, const void *bytes, uwide length);
void sq_setting_set_number(sq_setting *record, int32_t number);

int32_t sq_setting_number(const sq_setting *record);
uint32_t sq_setting_type(const sq_setting *record);
bool sq_setting_is_integer(const sq_setting *record);
bool sq_setting_is_string(const sq_setting *record);
// The value of an integer record (0 for a string record).
int64_t sq_setting_integer(const sq_setting *record);
// The text of a string record, NUL-terminated ("" when empty or an integer record);
// owned by the record and valid until it next changes.
const char *sq_setting_text(const sq_setting *record);
uint32_t sq_setting_text_length(const sq_setting *record);

// False when the type words or the numbers differ; integer records are equal when
// the values are, string records when the texts have the same length and bytes. A
// type word that is neither type asserts "Unhandled setting type %u." (then false).
bool sq_setting_equal(const sq_setting *a, const sq_setting *b);

// 16 for an integer record, 12 + L for a string record. A size above 4107 asserts
// "Serialized setting size (%u) must be less than %u.".
uint32_t sq_setting_serialised_size(const sq_setting *record);
// Writes the serialised form at `*cursor` and advances it by the serialised size. The
// caller has provided that much room.
void sq_setting_serialise(const sq_setting *record, uint8_t **cursor);
// Reads one serialised record from at most `available` bytes at `*cursor` into
// `record` (initialised) and advances the cursor past it. Failures throw
// `tl::ErrorStack` with code 8 (SQ_ERROR_INVALID_ARGUMENT), its last entry "Error
// deserializing setting."; the cursor and the record are then unchanged:
//   fewer than 4 bytes: "Want %llu bytes, only have %llu.", "Not enough data to
//     contain the setting's magic."; likewise "field" (the number), "integer value",
//     "string length" and "string value" when the bytes end inside them;
//   a type word of neither type: "Invalid setting magic 0x%x.";
//   a text length above 4095: "Setting string length of %u is greater than the
//     maximum supported length." (whatever follows).
void sq_setting_deserialise(sq_setting *record, const uint8_t **cursor, uwide available);
