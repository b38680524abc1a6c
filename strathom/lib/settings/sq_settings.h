// Settings object: one value for each of a store's 196 settings (the table of
// settings/sq_settings_field.h), plus the store's identity (a random, non-zero id)
// and the version history of the programs that created and upgraded it. Engine code
// reads settings by number through it.
//
// The object has no lock: its owner serialises every change; concurrent readers of
// an object that is not being changed are safe. Misuse (a number out of range, the
// wrong kind or record type, a bad comparison kind) is an assertion of module
// "sq_settings"; the only error return is the overlong text of `sq_settings_set_string`.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "settings/sq_setting.h"
#include "settings/sq_settings_field.h"

struct chunklet_parser_t;
struct errstack_t;
struct log_t;

constexpr uint32_t SQ_SETTINGS_MAGIC1 = 0xD320F02A;
constexpr uint32_t SQ_SETTINGS_MAGIC2 = 0xE9A6E7D6;
constexpr uint32_t SQ_SETTINGS_DEAD1 = 0x2CDF0FD5;
constexpr uint32_t SQ_SETTINGS_DEAD2 = 0x16591829;

// Layout of the packed settings file that this program writes, and its minor version.
constexpr uint64_t SQ_SETTINGS_FORMAT_VERSION = 130;
constexpr uint64_t SQ_SETTINGS_MINOR_VERSION = 18;
// Size of the caller buffer of `sq_settings_get_string`, terminator included.
constexpr uwide SQ_SETTINGS_STRING_BUFFER_SIZE = 4096;

// Kinds of `sq_settings_compare`.
enum : uint32_t {
    SQ_SETTINGS_COMPARE_ALL = 0,
    SQ_SETTINGS_COMPARE_CHUNKING = 1,     // 2, 3, 4, 6, 7 in that order
    SQ_SETTINGS_COMPARE_CREATE_TIME = 2,
    SQ_SETTINGS_COMPARE_NOT_RUN_TIME = 3,
};

// Answer of `sq_settings_hash_signature_type` for a HashFunction value without a type.
constexpr int SQ_SETTINGS_SIGNATURE_UNKNOWN = 25;
// Answer of `sq_settings_tag_algorithm_clamp` for an unknown BLOB tag algorithm.
constexpr int64_t SQ_SETTINGS_TAG_ALGORITHM_UNKNOWN = 3;

// "settings" in the object-type registry. Owns its records and their texts.
struct sq_settings {
    uint32_t magic1;
    uint64_t format_version;  // 130 when new
    uint64_t loaded_version;  // the version found in the file it was loaded from; 130 when new
    uint64_t minor_version;   // 18 when new
    uint32_t creator_version;  // version_t, datetime_t and revision of the creating program
    uint32_t creator_release_date;
    uint32_t creator_revision;
    uint32_t upgrader_version;  // the program that last upgraded the store; 0 until then
    uint32_t upgrader_release_date;
    uint32_t upgrader_revision;
    uint32_t previous_version;  // creator or upgrader before the latest upgrade; 0 until then
    uint32_t previous_release_date;
    uint32_t previous_revision;
    uint32_t created_time;  // datetime_t
    uint32_t upgrade_time;  // datetime_t of the latest upgrade; 0 when none
    uint64_t id;            // random, never 0
    sq_setting *settings;   // record n holds setting n; 196 after creation
    uwide count;
    uwide capacity;
    uint32_t magic2;
};

// ---- Object life ---------------------------------------------------------------

// A new object (the caller's, `sq_settings_destroy`): format and loaded version 130,
// minor version 18, creator fields this program's, created time now, upgrade fields
// 0, a random non-zero id, every setting at its table default. Never fails.
sq_settings *sq_settings_create();
// Checks, stamps the dead magic words, frees the records and the object.
void sq_settings_destroy(sq_settings *settings);
// Asserts "Settings is nullptr.", "Magic1.", "Magic2." in this order. Every
// operation below starts with it.
void sq_settings_check(const sq_settings *settings);
// Makes `destination` a full copy of `source`: versions, history, times, id and every
// record. The same object asserts "Attempt to copy setting to itself".
void sq_settings_copy(const sq_settings *source, sq_settings *destination);
// Gives `destination` the integer values of `source` that differ, one record at a
// time and nothing else: the one change other threads may read through meanwhile
// (each value is read and written whole). Both must have the same records.
void sq_settings_update_integers(const sq_settings *source, sq_settings *destination);
// Replaces every record with its table default.
void sq_settings_reset_defaults(sq_settings *settings);
// Number of records held. One that does not fit 32 bits asserts "Too many settings.".
uint32_t sq_settings_count(const sq_settings *settings);
// Record `number` (owned by the object, valid until it changes). A number at or beyond
// the count asserts "Settings field %llu out of range." (then NULL).
const sq_setting *sq_settings_record(const sq_settings *settings, uint64_t number);
// Stores a copy of `record` at the index of its own number (for loaders: the packed
// file, settings arrays). NULL, or an error stack (the caller's) with code 8 and the
// object unchanged: a number outside 0 to 195 "Setting number %d is out of range.";
// a record whose type differs from its table row's kind "Setting %s must hold an
// integer value." or "Setting %s must hold a string value.".
[[nodiscard]] errstack_t *sq_settings_store_record(sq_settings *settings, const sq_setting *record);

// ---- Typed access by number (0 to 195) -----------------------------------------
// A number above 195 asserts "Settings field %llu out of range.".

// The value of an integer setting. A string setting asserts "Expected an integer
// settings field, not %llu."; a record that is not an integer record asserts "Must
// be an integer setting.".
int64_t sq_settings_get_integer(const sq_settings *settings, uint64_t number);
// `sq_settings_get_integer` != 0.
bool sq_settings_get_boolean(const sq_settings *settings, uint64_t number);
// Copies the text of a string setting into `buffer` of 4096 bytes, cut to fit and
// always terminated. Asserts "Expected a string settings field, not %llu." and "Must
// be a string setting.".
void sq_settings_get_string(const sq_settings *settings, uint64_t number, char *buffer);
// Stores the value of an integer setting (kind checked as for get); a deprecated
// setting is left unchanged.
void sq_settings_set_integer(sq_settings *settings, uint64_t number, int64_t value);
// Stores the text of a string setting (kind checked as for get); a deprecated setting
// is left unchanged (NULL). A text above 4,095 bytes: code 8 "Value requires %llu
// bytes, maximum is %d." (length + 1, 4096) and "Error setting %s." (the name), the
// record unchanged.
[[nodiscard]] errstack_t *sq_settings_set_string(sq_settings *settings, uint64_t number, const char *text);

// ---- Identity and version --------------------------------------------------------

uint64_t sq_settings_get_format_version(const sq_settings *settings);
uint64_t sq_settings_get_loaded_version(const sq_settings *settings);
uint64_t sq_settings_get_minor_version(const sq_settings *settings);
uint32_t sq_settings_get_creator_version(const sq_settings *settings);
uint32_t sq_settings_get_creator_release_date(const sq_settings *settings);
uint32_t sq_settings_get_creator_revision(const sq_settings *settings);
uint32_t sq_settings_get_upgrader_version(const sq_settings *settings);
uint32_t sq_settings_get_upgrader_release_date(const sq_settings *settings);
uint32_t sq_settings_get_upgrader_revision(const sq_settings *settings);
uint32_t sq_settings_get_previous_version(const sq_settings *settings);
uint32_t sq_settings_get_previous_release_date(const sq_settings *settings);
uint32_t sq_settings_get_previous_revision(const sq_settings *settings);
uint32_t sq_settings_get_created_time(const sq_settings *settings);
uint32_t sq_settings_get_upgrade_time(const sq_settings *settings);
uint64_t sq_settings_get_id(const sq_settings *settings);
void sq_settings_set_id(sq_settings *settings, uint64_t id);
// Records the format version found in the file the object was loaded from.
void sq_settings_set_loaded_version(sq_settings *settings, uint64_t version);

// True when the format version is above `version`, or equal with a minor version of
// at least `minor`.
bool sq_settings_version_at_least(const sq_settings *settings, uint64_t version, uint64_t minor);
// True when the format version is above 109.
bool sq_settings_is_current_layout(const sq_settings *settings);
// Records an upgrade to (`version`, `minor`): the previous fields take the upgrader
// fields (upgrader revision non-zero) or else the creator fields; the upgrader fields
// become this program's; upgrade time now; logs Notice "Upgraded repository from %s to
// %s." with both program descriptions. `log` may be NULL.
void sq_settings_upgrade(sq_settings *settings, log_t *log, uint64_t version, uint64_t minor);
// A version above 130 asserts "New settings version would not be readable by this
// application."; when the format version is below `version`, upgrades to (version, 0).
void sq_settings_raise_version(sq_settings *settings, log_t *log, uint64_t version);
// Appends a program's description to `buffer` of `size` bytes: "%s (%s) r%llu"
// (version text, release date dd-Mmm-yyyy, revision) when version and revision are
// both non-zero, else "%s (%s)". A version with the top bit set reads "<invalid
// version>", a release date that is no valid date "<non-date>".
void sq_settings_describe_program(uint32_t version, uint32_t release_date, uint32_t revision, char *buffer,
                                  uwide size);

// ---- Comparison ------------------------------------------------------------------

// True when `a` and `b` hold equal records (`sq_setting_equal`) under `kind`
// (SQ_SETTINGS_COMPARE_*); otherwise false with `*first` (when not NULL) the number
// of the first differing setting in the kind's order. Another kind asserts "Unknown
// comparison.".
bool sq_settings_compare(const sq_settings *a, const sq_settings *b, uint32_t kind, uint32_t *first);

// ---- Derived values --------------------------------------------------------------

// Signature type (hash/signature.h) of a HashFunction value: 0 md5 9, 1 sha1 15,
// 7 collision 3, 8 random 12, 9 Playback_MD5 11, 10 partial_collision 10, 11 sha256
// 23; any other value 25. A mapped type narrower than 8 bytes asserts "Hash function
// too narrow for the Strathom.".
int sq_settings_hash_signature_type(int64_t value);
// The mapping of HashFunction (6).
int sq_settings_get_hash_signature_type(const sq_settings *settings);
// Digest width in bytes of that type (an unmapped HashFunction is the signature
// module's assertion).
uint64_t sq_settings_get_hash_width(const sq_settings *settings);
// The hash width when BLOBStoresFullHash (107) is 1, else 8.
uint64_t sq_settings_get_full_hash_width(const sq_settings *settings);
// BLOBTag (7) 0 or 1: the hash width (256 or more asserts "Enormous BLOB tags not
// supported."); 2: 16; anything else asserts "Unknown BLOB tag." (then 0).
uint64_t sq_settings_get_tag_width(const sq_settings *settings);
// `value` when 0 to 2; 3 (unknown algorithm) for anything else, negatives included.
int64_t sq_settings_tag_algorithm_clamp(int64_t value);
// ChunkletParser (1) is 7, the playback parser.
bool sq_settings_uses_playback_parser(const sq_settings *settings);
// A new chunk parser object (the caller's) for ChunkletParser: id 0 (Fixed) gets only
// the expected length (setting 3); any other the minimum, expected and maximum
// (settings 2, 3, 4). An id without an available parser asserts "Unknown parser."
// (then NULL).
chunklet_parser_t *sq_settings_create_parser(const sq_settings *settings);
