/*
 * Builds, changes, compares and interprets an in-memory array of setting records, in which the
 * index of a record is its setting number. The static field table supplies the kind and default of
 * each number; creation and reset fill the array from it, while loaders and typed setters then
 * replace single values. Typed access goes through one shared lookup that checks range and kind,
 * and the derived values at the end (hash width, tag width, parser) are built on those typed
 * getters. Records below `count` are initialised and own their text, so code that changes `count`
 * or the storage has to keep that true.
 */
#include "settings/sq_settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "base/tl_random.h"
#include "chunking/chunklet_parser.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "platform/plat_random.h"
#include "time/datetime.h"
#include "time/version.h"

static constexpr const char *AS_MODULE = "sq_settings";

namespace {

// Longest program description: version text, date and a 20-digit revision.
constexpr uwide DESCRIPTION_SIZE = 128;

// This program's version, release date and revision number (the applied program
// parameters; a revision text that is no number counts as 0).
struct program_t {
    uint32_t version;
    uint32_t release_date;
    uint32_t revision;
};

program_t this_program() {
    const char *text = progparam_revision();
    char *end = nullptr;
    // Digits are read up to the first other character, so "4711M" gives 4711. A text without
    // leading digits leaves `end` at `text`, and a missing text leaves both NULL, so the test
    // below yields 0 for either. A number too large for 64 bits comes back as the largest unsigned
    // value and is caught by the UINT32_MAX test.
    unsigned long long revision = text != nullptr ? strtoull(text, &end, 10) : 0;
    if (end == text || revision > UINT32_MAX)
        revision = 0;
    return {progparam_version(), progparam_release_date(), static_cast<uint32_t>(revision)};
}

// A store's identity: unpredictable and never 0. The system's random source first;
// should it fail, a generator seeded from the process random seed.
uint64_t new_id() {
    uint64_t id = 0;
    // A result of 0 from the call means success, so the loop draws again only when the source
    // worked but delivered the value 0. A failing source ends the loop with `id` normally still 0,
    // which leads to the fallback below.
    while (id == 0 && plat_random_fill(&id, sizeof id) == 0) {
    }
    if (id != 0)
        return id;
    tl_random_t random;
    tl_random_init(&random, ms_random_seed());
    // Zero is drawn again here too, because the rule that an id is non-zero must hold whichever
    // source supplied it.
    while (id == 0)
        id = tl_random_u64(&random);
    tl_random_fini(&random);
    return id;
}

// Record `number` after the checks shared by get and set: range, then the kind
// (`want_string`) of the table row. NULL after an assertion.
sq_setting *typed_record(const sq_settings *settings, uint64_t number, bool want_string) {
    sq_settings_check(settings);
    if (number >= SQ_SETTINGS_COUNT) {
        TL_FAIL("Settings field %llu out of range.", static_cast<unsigned long long>(number));
        return nullptr;
    }
    // The kind comes from the table and not from the stored record: a row with a default text is a
    // string setting, any other an integer setting. The range check above has to come first,
    // because the row is looked up by number.
    bool is_string = sq_settings_field_row(number)->default_text != nullptr;
    if (is_string != want_string) {
        if (want_string)
            TL_FAIL("Expected a string settings field, not %llu.", static_cast<unsigned long long>(number));
        else
            TL_FAIL("Expected an integer settings field, not %llu.", static_cast<unsigned long long>(number));
        return nullptr;
    }
    // An object may hold fewer records than the table has rows, for instance after copying a
    // shorter one. A number valid for the table can therefore still lie beyond the array.
    if (number >= settings->count) {
        TL_FAIL("Settings field %llu out of range.", static_cast<unsigned long long>(number));
        return nullptr;
    }
    // The record is writable although `settings` is const, since const covers the pointer member
    // and not the records behind it. The setters change the record through this pointer; the
    // getters take it as const.
    return &settings->settings[number];
}

// Finishes every record and leaves room for `count` fresh ones.
void clear_records(sq_settings *settings, uwide count) {
    // Each record owns its text, so it must be finished before its slot is initialised again; the
    // initialising functions expect raw storage and would otherwise leak the old text.
    for (uwide i = 0; i < settings->count; ++i)
        sq_setting_fini(&settings->settings[i]);
    settings->count = 0;
    // Storage only grows here: a count of 0, as used by destroy, never reallocates. In a new
    // object the pointer is NULL and the capacity 0, so this makes the first allocation. `count`
    // stays 0 until the caller has initialised the new records and sets it.
    if (settings->capacity < count) {
        auto *records = static_cast<void *>(settings->settings);
        mem_realloc(&records, count * sizeof(sq_setting));
        settings->settings = static_cast<sq_setting *>(records);
        settings->capacity = count;
    }
}

// Whether setting `number` takes part in a comparison of `kind` (not the chunking kind).
bool compared(uint32_t kind, uint32_t number) {
    // The class in the table row decides. A create-time comparison takes only settings of the
    // create class, while the not-run-time kind takes every class except run, so it covers the
    // create class as well.
    const sq_settings_field *row = sq_settings_field_row(number);
    switch (kind) {
    case SQ_SETTINGS_COMPARE_CREATE_TIME:
        return row->setting_class == SQ_SETTINGS_CLASS_CREATE;
    case SQ_SETTINGS_COMPARE_NOT_RUN_TIME:
        return row->setting_class != SQ_SETTINGS_CLASS_RUN;
    default:
        return true;
    }
}

}  // namespace

// ---- Object life ---------------------------------------------------------------

sq_settings *sq_settings_create() {
    auto *settings = static_cast<sq_settings *>(mem_alloc(sizeof(sq_settings)));
    // Zeroing does more than clear the upgrade history: the NULL record pointer, count 0 and
    // capacity 0 are what the reset at the end relies on to allocate the array. The magic words
    // must also be in place before that reset, because it checks the object.
    memset(settings, 0, sizeof *settings);
    settings->magic1 = SQ_SETTINGS_MAGIC1;
    settings->magic2 = SQ_SETTINGS_MAGIC2;
    settings->format_version = SQ_SETTINGS_FORMAT_VERSION;
    settings->loaded_version = SQ_SETTINGS_FORMAT_VERSION;
    settings->minor_version = SQ_SETTINGS_MINOR_VERSION;
    program_t program = this_program();
    settings->creator_version = program.version;
    settings->creator_release_date = program.release_date;
    settings->creator_revision = program.revision;
    settings->created_time = datetime_now();
    settings->id = new_id();
    sq_settings_reset_defaults(settings);
    return settings;
}

void sq_settings_destroy(sq_settings *settings) {
    sq_settings_check(settings);
    clear_records(settings, 0);
    if (settings->settings != nullptr)
        mem_free(settings->settings);
    settings->settings = nullptr;
    // The dead words are written before the memory is released, so that a later use through a
    // stale pointer fails the magic check for as long as the block has not been reused.
    settings->magic1 = SQ_SETTINGS_DEAD1;
    settings->magic2 = SQ_SETTINGS_DEAD2;
    mem_free(settings);
}

void sq_settings_check(const sq_settings *settings) {
    // The NULL test must precede the reads of the magic words, and the else chain reports just the
    // first problem found.
    if (settings == nullptr)
        TL_FAIL("Settings is nullptr.");
    else if (settings->magic1 != SQ_SETTINGS_MAGIC1)
        TL_FAIL("Magic1.");
    else if (settings->magic2 != SQ_SETTINGS_MAGIC2)
        TL_FAIL("Magic2.");
}

void sq_settings_copy(const sq_settings *source, sq_settings *destination) {
    sq_settings_check(source);
    sq_settings_check(destination);
    // This has to be caught before the records are cleared: with a single object, clearing the
    // destination would finish the very records about to be copied.
    if (source == destination) {
        TL_FAIL("Attempt to copy setting to itself");
        return;
    }
    clear_records(destination, source->count);
    for (uwide i = 0; i < source->count; ++i)
        sq_setting_init_copy(&destination->settings[i], &source->settings[i]);
    // The count is set only once all the records are initialised. The capacity is left alone, as
    // it describes the destination's own storage, which may be larger than the source needs.
    destination->count = source->count;
    // Every field but the records and their storage.
    destination->format_version = source->format_version;
    destination->loaded_version = source->loaded_version;
    destination->minor_version = source->minor_version;
    destination->creator_version = source->creator_version;
    destination->creator_release_date = source->creator_release_date;
    destination->creator_revision = source->creator_revision;
    destination->upgrader_version = source->upgrader_version;
    destination->upgrader_release_date = source->upgrader_release_date;
    destination->upgrader_revision = source->upgrader_revision;
    destination->previous_version = source->previous_version;
    destination->previous_release_date = source->previous_release_date;
    destination->previous_revision = source->previous_revision;
    destination->created_time = source->created_time;
    destination->upgrade_time = source->upgrade_time;
    destination->id = source->id;
}

void sq_settings_reset_defaults(sq_settings *settings) {
    sq_settings_check(settings);
    // Only the records are replaced; id, versions and times stay as they are. Text pointers
    // obtained from the old records are invalid from here on.
    clear_records(settings, SQ_SETTINGS_COUNT);
    for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n)
        sq_setting_from_table(&settings->settings[n], sq_settings_field_row(n));
    settings->count = SQ_SETTINGS_COUNT;
}

uint32_t sq_settings_count(const sq_settings *settings) {
    sq_settings_check(settings);
    TL_ASSERT(settings->count <= UINT32_MAX, "Too many settings.");
    return static_cast<uint32_t>(settings->count);
}

const sq_setting *sq_settings_record(const sq_settings *settings, uint64_t number) {
    sq_settings_check(settings);
    // The bound is the number of records held, not the table size, and the kind is not checked.
    // Callers that need a certain kind use the typed getters instead.
    if (number < settings->count)
        return &settings->settings[number];
    TL_FAIL("Settings field %llu out of range.", static_cast<unsigned long long>(number));
    return nullptr;
}

errstack_t *sq_settings_store_record(sq_settings *settings, const sq_setting *record) {
    sq_settings_check(settings);
    sq_setting_check(record);
    int32_t number = sq_setting_number(record);
    // Negative numbers are rejected before the cast, which would turn them into large unsigned
    // values. The marker 196 of a record without a setting is refused here as well. All the checks
    // come before the first change, so an error leaves the object untouched.
    if (number < 0 || static_cast<uint32_t>(number) >= SQ_SETTINGS_COUNT)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Setting number %d is out of range.", number);
    // A record of the wrong kind would later fail the typed getters' assertions.
    bool is_string = sq_settings_is_string_field(static_cast<uint64_t>(number));
    if (is_string != sq_setting_is_string(record))
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         is_string ? "Setting %s must hold a string value." : "Setting %s must hold an integer value.",
                         sq_settings_field_name(static_cast<uint64_t>(number)));
    auto index = static_cast<uwide>(number);
    if (index >= settings->count) {
        // Only an object holding fewer records than the table: extend up to the number.
        if (settings->capacity < SQ_SETTINGS_COUNT) {
            // The array grows to the full table size at once, so extending it further later needs
            // no second reallocation. The block may move, which invalidates record pointers handed
            // out earlier.
            auto *records = static_cast<void *>(settings->settings);
            mem_realloc(&records, SQ_SETTINGS_COUNT * sizeof(sq_setting));
            settings->settings = static_cast<sq_setting *>(records);
            settings->capacity = SQ_SETTINGS_COUNT;
        }
        // The gap is filled with defaults because every record below `count` must be initialised,
        // and the assignment below needs an initialised destination. With 190 records held,
        // storing number 193 creates records 190 to 193 and sets the count to 194.
        for (uwide i = settings->count; i <= index; ++i)
            sq_setting_from_table(&settings->settings[i], sq_settings_field_row(i));
        settings->count = index + 1;
    }
    sq_setting_assign(&settings->settings[index], record);
    return nullptr;
}

// ---- Typed access --------------------------------------------------------------

void sq_settings_update_integers(const sq_settings *source, sq_settings *destination) {
    sq_settings_check(source);
    sq_settings_check(destination);
    TL_ASSERT(source->count == destination->count, "Settings differ in their records.");
    // Both counts bound the loop, so if the assertion above returns, only the records present in
    // both objects are visited.
    for (uwide i = 0; i < source->count && i < destination->count; ++i) {
        const sq_setting *from = &source->settings[i];
        sq_setting *to = &destination->settings[i];
        // String records are skipped because replacing one would free a text that a concurrent
        // reader may still be using. Equal values are not written at all. Unlike the typed setter,
        // this does not look at whether a setting is active.
        if (sq_setting_is_integer(from) && sq_setting_is_integer(to) &&
            sq_setting_integer(from) != sq_setting_integer(to))
            sq_setting_set_integer(to, sq_setting_integer(from));
    }
}

int64_t sq_settings_get_integer(const sq_settings *settings, uint64_t number) {
    const sq_setting *record = typed_record(settings, number, false);
    if (record == nullptr)
        return 0;
    // The lookup has compared the request with the table row only; this tests the type word of the
    // stored record itself.
    if (!sq_setting_is_integer(record)) {
        TL_FAIL("Must be an integer setting.");
        return 0;
    }
    return sq_setting_integer(record);
}

bool sq_settings_get_boolean(const sq_settings *settings, uint64_t number) {
    return sq_settings_get_integer(settings, number) != 0;
}

void sq_settings_get_string(const sq_settings *settings, uint64_t number, char *buffer) {
    TL_ASSERT(buffer != nullptr, "NULL buffer.");
    if (buffer == nullptr)
        return;
    // The buffer is made an empty string before any lookup, so each early return below leaves the
    // caller with a terminated result.
    buffer[0] = '\0';
    const sq_setting *record = typed_record(settings, number, true);
    if (record == nullptr)
        return;
    if (!sq_setting_is_string(record)) {
        TL_FAIL("Must be a string setting.");
        return;
    }
    uwide length = sq_setting_text_length(record);
    // The limit is 4096 - 1 = 4095 bytes, equal to the longest text a record may hold, so a record
    // within its own limit is copied whole. A text containing NUL bytes is copied in full, but a
    // reader of C strings sees it only up to the first one.
    if (length > SQ_SETTINGS_STRING_BUFFER_SIZE - 1)
        length = SQ_SETTINGS_STRING_BUFFER_SIZE - 1;
    memcpy(buffer, sq_setting_text(record), length);
    buffer[length] = '\0';
}

void sq_settings_set_integer(sq_settings *settings, uint64_t number, int64_t value) {
    sq_setting *record = typed_record(settings, number, false);
    if (record != nullptr && sq_settings_is_active(number))
        sq_setting_set_integer(record, value);
}

errstack_t *sq_settings_set_string(sq_settings *settings, uint64_t number, const char *text) {
    TL_ASSERT(text != nullptr, "NULL string!");
    sq_setting *record = typed_record(settings, number, true);
    // NULL means no error to report, not that the text was stored: a deprecated setting and a
    // failed assertion end here too.
    if (record == nullptr || text == nullptr || !sq_settings_is_active(number))
        return nullptr;
    uwide length = strlen(text);
    // Checking here gives the caller an error stack, where the record's own setter would assert.
    // The message counts the terminator: 4095 bytes are accepted, while 4096 bytes report 4097
    // needed against a maximum of 4096.
    if (length > SQ_SETTING_TEXT_MAX) {
        errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Value requires %llu bytes, maximum is %d.",
                                      static_cast<unsigned long long>(length + 1),
                                      static_cast<int>(SQ_SETTINGS_STRING_BUFFER_SIZE));
        es_push(error, "Error setting %s.", sq_settings_field_name(number));
        return error;
    }
    sq_setting_set_bytes(record, text, length);
    return nullptr;
}

// ---- Identity and version --------------------------------------------------------

#define SQ_SETTINGS_GETTER(type, field)                            \
    type sq_settings_get_##field(const sq_settings *settings) {    \
        sq_settings_check(settings);                               \
        return settings->field;                                    \
    }

// Each use defines one getter that checks the object and returns the field. The field name is
// pasted into the function name, so renaming a field also renames a function declared in the
// header.
SQ_SETTINGS_GETTER(uint64_t, format_version)
SQ_SETTINGS_GETTER(uint64_t, loaded_version)
SQ_SETTINGS_GETTER(uint64_t, minor_version)
SQ_SETTINGS_GETTER(uint32_t, creator_version)
SQ_SETTINGS_GETTER(uint32_t, creator_release_date)
SQ_SETTINGS_GETTER(uint32_t, creator_revision)
SQ_SETTINGS_GETTER(uint32_t, upgrader_version)
SQ_SETTINGS_GETTER(uint32_t, upgrader_release_date)
SQ_SETTINGS_GETTER(uint32_t, upgrader_revision)
SQ_SETTINGS_GETTER(uint32_t, previous_version)
SQ_SETTINGS_GETTER(uint32_t, previous_release_date)
SQ_SETTINGS_GETTER(uint32_t, previous_revision)
SQ_SETTINGS_GETTER(uint32_t, created_time)
SQ_SETTINGS_GETTER(uint32_t, upgrade_time)
SQ_SETTINGS_GETTER(uint64_t, id)

#undef SQ_SETTINGS_GETTER

void sq_settings_set_id(sq_settings *settings, uint64_t id) {
    sq_settings_check(settings);
    settings->id = id;
}

void sq_settings_set_loaded_version(sq_settings *settings, uint64_t version) {
    sq_settings_check(settings);
    settings->loaded_version = version;
}

bool sq_settings_version_at_least(const sq_settings *settings, uint64_t version, uint64_t minor) {
    sq_settings_check(settings);
    // The minor version counts only when the format versions are equal. At 130 with minor 18, a
    // query for (129, 50) is true, (130, 18) is true and (130, 19) is false.
    return settings->format_version > version ||
           (settings->format_version == version && settings->minor_version >= minor);
}

bool sq_settings_is_current_layout(const sq_settings *settings) {
    sq_settings_check(settings);
    return settings->format_version > 109;
}

void sq_settings_describe_program(uint32_t version, uint32_t release_date, uint32_t revision, char *buffer,
                                  uwide size) {
    TL_ASSERT(buffer != nullptr && size != 0, "NULL buffer.");
    if (buffer == nullptr || size == 0)
        return;
    // Values read from an old settings file may be anything: render them, never assert.
    char version_text[VERSION_TEXT_SIZE] = "<invalid version>";
    // Each value is validated before it is formatted; otherwise the placeholder the text was
    // initialised with stays in place.
    if (version_is_valid(version))
        version_format(version, version_text);
    char date_text[DATETIME_TEXT_SIZE] = "<non-date>";
    if (datetime_is_valid(release_date))
        datetime_format_date(release_date, date_text);
    if (version != 0 && revision != 0)
        snprintf(buffer, size, "%s (%s) r%llu", version_text, date_text, static_cast<unsigned long long>(revision));
    else
        snprintf(buffer, size, "%s (%s)", version_text, date_text);
}

void sq_settings_upgrade(sq_settings *settings, log_t *log, uint64_t version, uint64_t minor) {
    sq_settings_check(settings);
    // The previous fields must be taken before the upgrader fields are overwritten below. For a
    // store created by revision 100 and upgraded by 200 and then 300, the first upgrade records
    // 100 as previous and the second records 200. An upgrader revision of 0 counts as no earlier
    // upgrade.
    if (settings->upgrader_revision != 0) {
        settings->previous_version = settings->upgrader_version;
        settings->previous_release_date = settings->upgrader_release_date;
        settings->previous_revision = settings->upgrader_revision;
    } else {
        settings->previous_version = settings->creator_version;
        settings->previous_release_date = settings->creator_release_date;
        settings->previous_revision = settings->creator_revision;
    }
    settings->format_version = version;
    settings->minor_version = minor;
    program_t program = this_program();
    settings->upgrader_version = program.version;
    settings->upgrader_release_date = program.release_date;
    settings->upgrader_revision = program.revision;
    settings->upgrade_time = datetime_now();
    // The object is fully updated by now, so a NULL log skips nothing but the message.
    if (log == nullptr)
        return;
    char from[DESCRIPTION_SIZE];
    char to[DESCRIPTION_SIZE];
    sq_settings_describe_program(settings->previous_version, settings->previous_release_date,
                                 settings->previous_revision, from, sizeof from);
    sq_settings_describe_program(settings->upgrader_version, settings->upgrader_release_date,
                                 settings->upgrader_revision, to, sizeof to);
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Upgraded repository from %s to %s.", from, to);
}

void sq_settings_raise_version(sq_settings *settings, log_t *log, uint64_t version) {
    sq_settings_check(settings);
    if (version > SQ_SETTINGS_FORMAT_VERSION) {
        TL_FAIL("New settings version would not be readable by this application.");
        return;
    }
    // An equal or lower version changes nothing, so repeating a call is harmless and the format
    // never goes down. Raising 120 with minor 5 to 130 gives 130 with minor 0 and records an
    // upgrade.
    if (settings->format_version < version)
        sq_settings_upgrade(settings, log, version, 0);
}

// ---- Comparison ------------------------------------------------------------------

bool sq_settings_compare(const sq_settings *a, const sq_settings *b, uint32_t kind, uint32_t *first) {
    sq_settings_check(a);
    sq_settings_check(b);
    // The order of this list matters: the comparison stops at the first difference, and that
    // number is what the caller receives in `first`.
    static constexpr uint32_t CHUNKING[] = {
        SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH,
        SQ_SETTINGS_HASH_FUNCTION, SQ_SETTINGS_BLOB_TAG};
    auto differs = [&](uint32_t n) {
        const sq_setting *x = sq_settings_record(a, n);
        const sq_setting *y = sq_settings_record(b, n);
        // A record that either object does not hold counts as a difference, even if both lack it.
        // `first` is written only on this path, so it keeps its old content when the objects
        // compare equal or the kind is unknown.
        if (x != nullptr && y != nullptr && sq_setting_equal(x, y))
            return false;
        if (first != nullptr)
            *first = n;
        return true;
    };
    switch (kind) {
    case SQ_SETTINGS_COMPARE_CHUNKING:
        for (uint32_t n : CHUNKING)
            if (differs(n))
                return false;
        return true;
    case SQ_SETTINGS_COMPARE_ALL:
    case SQ_SETTINGS_COMPARE_CREATE_TIME:
    case SQ_SETTINGS_COMPARE_NOT_RUN_TIME:
        for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n)
            if (compared(kind, n) && differs(n))
                return false;
        return true;
    default:
        TL_FAIL("Unknown comparison.");
        return false;
    }
}

// ---- Derived values --------------------------------------------------------------

int sq_settings_hash_signature_type(int64_t value) {
    int type;
    switch (value) {
    case 0: type = SG_MD5; break;
    case 1: type = SG_SHA1; break;
    case 7: type = SG_COLLISION; break;
    case 8: type = SG_RANDOM; break;
    case 9: type = SG_PLAYBACK_MD5; break;
    case 10: type = SG_PARTIAL_COLLISION; break;
    case 11: type = SG_SHA256; break;
    // Returning at once keeps the unknown marker away from the width query below, which is meant
    // for mapped types only.
    default: return SQ_SETTINGS_SIGNATURE_UNKNOWN;
    }
    TL_ASSERT(sg_width_of_type(type) >= 8, "Hash function too narrow for the Strathom.");
    return type;
}

int sq_settings_get_hash_signature_type(const sq_settings *settings) {
    return sq_settings_hash_signature_type(sq_settings_get_integer(settings, SQ_SETTINGS_HASH_FUNCTION));
}

uint64_t sq_settings_get_hash_width(const sq_settings *settings) {
    return sg_width_of_type(sq_settings_get_hash_signature_type(settings));
}

uint64_t sq_settings_get_full_hash_width(const sq_settings *settings) {
    // Only the exact value 1 selects the full width; any other value, 2 included, gives 8. This
    // differs from the boolean getter, which treats every non-zero value as true.
    if (sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_STORES_FULL_HASH) == 1)
        return sq_settings_get_hash_width(settings);
    return 8;
}

uint64_t sq_settings_get_tag_width(const sq_settings *settings) {
    int64_t tag = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG);
    // Tags 0 and 1 depend on the configured hash function, so with sha256 the width is 32 bytes.
    // Tag 2 has a fixed width and does not consult the hash setting.
    if (tag == 0 || tag == 1) {
        uint64_t width = sq_settings_get_hash_width(settings);
        TL_ASSERT(width < 256, "Enormous BLOB tags not supported.");
        return width;
    }
    if (tag == 2)
        return 16;
    TL_FAIL("Unknown BLOB tag.");
    return 0;
}

int64_t sq_settings_tag_algorithm_clamp(int64_t value) {
    // The unknown marker 3 doubles as the exclusive upper bound, so accepting a further algorithm
    // value means moving the marker too.
    return value >= 0 && value < SQ_SETTINGS_TAG_ALGORITHM_UNKNOWN ? value : SQ_SETTINGS_TAG_ALGORITHM_UNKNOWN;
}

bool sq_settings_uses_playback_parser(const sq_settings *settings) {
    return sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER) ==
           static_cast<int64_t>(CHUNKLET_PARSER_ID_PLAYBACK);
}

chunklet_parser_t *sq_settings_create_parser(const sq_settings *settings) {
    int64_t id = sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER);
    // A negative id is filtered out before the cast, which would turn -1 into the largest unsigned
    // 64-bit value and look that up.
    chunklet_parse_function function = id < 0 ? nullptr : chunklet_parser_find_by_id(static_cast<uint64_t>(id));
    if (function == nullptr) {
        TL_FAIL("Unknown parser.");
        return nullptr;
    }
    // The parser object is created only after its function has been found, so the failure path
    // above has nothing to release.
    chunklet_parser_t *parser = chunklet_parser_create(function);
    auto length = [&](uint32_t n) { return static_cast<uint64_t>(sq_settings_get_integer(settings, n)); };
    // The Fixed parser treats a set minimum or maximum as fatal: it takes the expected length only.
    if (static_cast<uint64_t>(id) == CHUNKLET_PARSER_ID_FIXED) {
        chunklet_parser_set_expected(parser, length(SQ_SETTINGS_MEAN_CHUNKLET_LENGTH));
    } else {
        chunklet_parser_set_minimum(parser, length(SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH));
        chunklet_parser_set_expected(parser, length(SQ_SETTINGS_MEAN_CHUNKLET_LENGTH));
        chunklet_parser_set_maximum(parser, length(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    }
    return parser;
}
