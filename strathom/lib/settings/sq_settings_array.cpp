/*
 * Keeps heap-allocated setting records in a hash table keyed by signed 32-bit number, and moves
 * them between text, settings objects and transaction channels. New records are made in one place,
 * `entry`, which reuses a present record, so a repeated number replaces the value and never adds a
 * second record. Functions that remove entries, or that must pass over them twice, first copy the
 * numbers out and work from that copy. Fallible operations return an owned error or NULL and stop
 * at the first failure, leaving whatever was stored until then in place. The wire format splits at
 * SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT: lower numbers travel as bare integers, the others as
 * length-prefixed records.
 */
#include "settings/sq_settings_array.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_error_stack_wrap.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "settings/sq_setting.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "settings/sq_settings_text.h"

static constexpr const char *AS_MODULE = "sq_settings_array";

namespace {

// Channels of the "SetSettings" body.
constexpr uint32_t CHANNEL_COUNT = 1;
// Channels 2 and 3 run in parallel: after the leading counts, the i-th number on one belongs to
// the i-th value on the other.
constexpr uint32_t CHANNEL_NUMBERS = 2;
constexpr uint32_t CHANNEL_VALUES = 3;
// Carries no count: the reader goes on until the received bytes are used up.
constexpr uint32_t CHANNEL_RECORDS = 4;

// Longest string value plus its terminator.
constexpr int STRING_VALUE_LIMIT = 4096;

// The record pointer stored at a table value. Values follow the 4-byte keys, so they
// are not aligned for a pointer: copy the bytes.
sq_setting *record_at(const void *value) {
    sq_setting *record = nullptr;
    std::memcpy(&record, value, sizeof record);
    return record;
}

// Returns the record itself, not the table slot, so the pointer does not depend on where the table
// keeps its values. The array still owns it.
sq_setting *find(const sq_settings_array *array, int32_t number) {
    void *value = hash_table_find(array->values, &number);
    return value != nullptr ? record_at(value) : nullptr;
}

// The entry of `number`, made (an integer record holding 0) when absent.
sq_setting *entry(sq_settings_array *array, int32_t number) {
    sq_setting *record = find(array, number);
    if (record == nullptr) {
        record = sq_setting_create();
        // The number is set before the insert so that the record and its key agree:
        // `sq_settings_array_apply` reads the number from the record, not from the key.
        sq_setting_set_number(record, number);
        // The table copies the bytes of the pointer, hence the address of `record`.
        hash_table_insert(array->values, &number, &record);
    }
    return record;
}

void remove_entry(sq_settings_array *array, int32_t number) {
    // The pointer is fetched first, because once the key is removed nothing else leads to the
    // record and it could not be freed. An absent number is a no-op.
    sq_setting *record = find(array, number);
    if (record == nullptr)
        return;
    hash_table_remove(array->values, &number);
    sq_setting_destroy(record);
}

// Takes 64 bits so that negative numbers stay negative. With 196 settings, 0 and 195 pass while -1
// and 196 fail. Callers test this before casting to uint64_t, where -1 would become a huge number.
bool in_table(int64_t number) { return number >= 0 && number < static_cast<int64_t>(SQ_SETTINGS_COUNT); }

// A received record must have its setting's kind: the typed accessors treat a
// mismatch as a programming error, and a peer must not be able to reach those.
errstack_t *check_kind(const sq_setting *record) {
    int32_t number = sq_setting_number(record);
    if (!in_table(number))
        return nullptr;  // unknown to this program: kept, skipped when applied
    bool is_string = sq_settings_is_string_field(static_cast<uint64_t>(number));
    // Both sides are booleans, so equality accepts string with string and integer with integer. An
    // integer record under a string setting compares true with false and falls through to the
    // error.
    if (is_string == sq_setting_is_string(record))
        return nullptr;
    return es_create(SQ_ERROR_INVALID_ARGUMENT,
                     is_string ? "Setting %s must hold a string value." : "Setting %s must hold an integer value.",
                     sq_settings_field_name(static_cast<uint64_t>(number)));
}

// Stores a copy of a received record under its own number, after the kind check.
errstack_t *store_received(sq_settings_array *array, const sq_setting *record) {
    // The check precedes `entry`, which would otherwise leave a new zero record, or touch an
    // existing one, for a record that is then refused.
    errstack_t *error = check_kind(record);
    if (error != nullptr)
        return error;
    // When a peer sends the same number twice, the later record wins. The caller still has to
    // finish its own record afterwards.
    sq_setting_assign(entry(array, sq_setting_number(record)), record);
    return nullptr;
}

// Receivers of the text block reader.
void receive_integer(void *target, uint32_t number, int64_t value) {
    // `target` is the array that `sq_settings_array_parse_text` handed to the reader; the cast
    // relies on that pairing.
    sq_settings_array_set_integer(static_cast<sq_settings_array *>(target), number, value);
}

// Going through `sq_settings_array_set_text` applies the length limit to text blocks too, and its
// error is handed back to the reader.
errstack_t *receive_string(void *target, uint32_t number, const char *text) {
    return sq_settings_array_set_text(static_cast<sq_settings_array *>(target), number, text);
}

// Every entry number, in the table's iteration order.
array_t *numbers_of(const sq_settings_array *array) { return hash_table_to_array(array->values); }

// `i` must be below the array's length. The key is copied out bytewise, as the element arrives as
// an untyped pointer.
int32_t number_at(const array_t *numbers, uwide i) {
    int32_t number = 0;
    std::memcpy(&number, array_get(numbers, i), sizeof number);
    return number;
}

}  // namespace

// ---- Object ------------------------------------------------------------------------

sq_settings_array *sq_settings_array_create() {
    auto *array = static_cast<sq_settings_array *>(mem_alloc(sizeof(sq_settings_array)));
    array->magic1 = SQ_SETTINGS_ARRAY_MAGIC1;
    // Values are bare pointers to records allocated separately, which is why
    // `sq_settings_array_destroy` has to walk the table.
    array->values = hash_table_create(HASH_TABLE_LINEAR, SQ_SETTINGS_COUNT, sizeof(int32_t), sizeof(sq_setting *));
    array->magic2 = SQ_SETTINGS_ARRAY_MAGIC2;
    return array;
}

void sq_settings_array_destroy(sq_settings_array *array) {
    sq_settings_array_check(array);
    if (array == nullptr)
        return;
    uwide it = 0;
    void *value = nullptr;
    // The records are freed while the table still leads to them; the table goes afterwards. An
    // empty table skips the walk.
    if (hash_table_iterate_begin(array->values, &it)) {
        while (hash_table_iterate_next(array->values, &it, &value) != nullptr)
            sq_setting_destroy(record_at(value));
    }
    hash_table_destroy(array->values);
    // The dead marks are the bitwise complements of the live ones, so a check on a stale pointer
    // fails for as long as the freed memory keeps these bytes.
    array->magic1 = SQ_SETTINGS_ARRAY_DEAD1;
    array->magic2 = SQ_SETTINGS_ARRAY_DEAD2;
    mem_free(array);
}

void sq_settings_array_check(const sq_settings_array *array) {
    TL_ASSERT(array != nullptr, "Settings array must not be null.");
    // Reached only if the assertion returns; it keeps the marks below from being read through a
    // null pointer.
    if (array == nullptr)
        return;
    // The two marks sit on either side of the table pointer, so a stray write running in from
    // either end of the struct is likely to disturb one of them.
    TL_ASSERT(array->magic1 == SQ_SETTINGS_ARRAY_MAGIC1, "Settings array mag1.");
    TL_ASSERT(array->magic2 == SQ_SETTINGS_ARRAY_MAGIC2, "Settings array mag2.");
}

uwide sq_settings_array_count(const sq_settings_array *array) {
    sq_settings_array_check(array);
    // Includes entries numbered outside the settings table, which received records may create.
    return hash_table_count(array->values);
}

bool sq_settings_array_contains(const sq_settings_array *array, int32_t number) {
    sq_settings_array_check(array);
    return find(array, number) != nullptr;
}

// ---- Values ------------------------------------------------------------------------

int64_t sq_settings_array_get_integer(const sq_settings_array *array, uint32_t number) {
    sq_settings_array_check(array);
    if (!sq_settings_is_integer_field(number)) {
        TL_FAIL("Settings field must be an integer.");
        return 0;
    }
    // An absent entry and a stored 0 both give 0; callers that must tell them apart use
    // `sq_settings_array_contains`.
    const sq_setting *record = find(array, static_cast<int32_t>(number));
    if (record == nullptr)
        return 0;
    TL_ASSERT(sq_setting_is_integer(record), "Must be an integer setting.");
    return sq_setting_integer(record);
}

const char *sq_settings_array_get_string(const sq_settings_array *array, uint32_t number) {
    sq_settings_array_check(array);
    if (!sq_settings_is_string_field(number)) {
        TL_FAIL("Settings field must be a string.");
        return nullptr;
    }
    const sq_setting *record = find(array, static_cast<int32_t>(number));
    return record != nullptr ? sq_setting_text(record) : nullptr;
}

void sq_settings_array_set_integer(sq_settings_array *array, uint32_t number, int64_t value) {
    sq_settings_array_check(array);
    // Tested before `entry` so that a wrong number creates no record.
    if (!sq_settings_is_integer_field(number)) {
        TL_FAIL("Settings field must be an integer.");
        return;
    }
    sq_setting_set_integer(entry(array, static_cast<int32_t>(number)), value);
}

errstack_t *sq_settings_array_set_text(sq_settings_array *array, uint32_t number, const char *text) {
    sq_settings_array_check(array);
    if (sq_settings_is_integer_field(number)) {
        int64_t value = 0;
        // Parsing comes before the test for an active setting, so a parse error is returned even
        // for a setting whose value would not be stored.
        errstack_t *error = sq_settings_parse_value(number, text, &value);
        if (error != nullptr)
            return error;
        // A deprecated setting yields no value and stores nothing.
        if (sq_settings_is_active(number))
            sq_settings_array_set_integer(array, number, value);
        return nullptr;
    }
    // The limit counts the terminator: 4095 bytes are accepted, while 4096 bytes are refused with
    // a message asking for 4097 against a maximum of 4096. The test comes before `entry`, so a
    // refused text leaves an earlier value unchanged.
    uwide length = std::strlen(text);
    if (length >= static_cast<uwide>(STRING_VALUE_LIMIT)) {
        errstack_t *error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Value requires %llu bytes, maximum is %d.",
                                      static_cast<unsigned long long>(length + 1), STRING_VALUE_LIMIT);
        es_push(error, "Error setting %s", sq_settings_field_name(number));
        return error;
    }
    sq_setting_set_string(entry(array, static_cast<int32_t>(number)), text);
    return nullptr;
}

const sq_setting *sq_settings_array_lookup(const sq_settings_array *array, uint32_t number) {
    sq_settings_array_check(array);
    // Unlike the getters, this treats absence as a programming error; NULL is returned only if the
    // assertion returns.
    const sq_setting *record = find(array, static_cast<int32_t>(number));
    if (record == nullptr)
        TL_FAIL("Settings array must contain a value for %s.", sq_settings_field_name(number));
    return record;
}

// ---- Conversions -------------------------------------------------------------------

errstack_t *sq_settings_array_parse_text(sq_settings_array *array, const char *text) {
    sq_settings_array_check(array);
    // The reader calls back into this array as it goes, so settings accepted before an error
    // remain stored. Whatever code the error carried is then replaced by SQ_ERROR_BAD_SETTING.
    errstack_t *error = sq_settings_parse_text(text, array, receive_integer, receive_string);
    if (error != nullptr)
        es_set_code(error, SQ_ERROR_BAD_SETTING);
    return error;
}

void sq_settings_array_fill(sq_settings_array *array, const sq_settings *settings) {
    sq_settings_array_check(array);
    sq_settings_check(settings);
    // Covers the whole settings table and overwrites entries already present. Starting from an
    // empty array, the result is exactly the complete set that `sq_settings_array_write_channel`
    // demands.
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number) {
        const sq_setting *record = sq_settings_record(settings, number);
        sq_setting *copy = entry(array, static_cast<int32_t>(number));
        if (sq_settings_is_string_field(number))
            sq_setting_set_bytes(copy, sq_setting_text(record), sq_setting_text_length(record));
        else
            sq_setting_set_integer(copy, sq_setting_integer(record));
    }
}

errstack_t *sq_settings_array_apply(const sq_settings_array *array, sq_settings *settings) {
    sq_settings_array_check(array);
    sq_settings_check(settings);
    uwide it = 0;
    void *value = nullptr;
    // Nothing to iterate means an empty array, which applies successfully without changing
    // `settings`.
    if (!hash_table_iterate_begin(array->values, &it))
        return nullptr;
    // Entries come in the table's order, not by number, so after an error no assumption can be
    // made about which settings were already stored.
    while (hash_table_iterate_next(array->values, &it, &value) != nullptr) {
        const sq_setting *record = record_at(value);
        int32_t number = sq_setting_number(record);
        if (!in_table(number))
            continue;
        // Arrays received from a peer may pair a setting with the other kind of record.
        errstack_t *error = check_kind(record);
        if (error != nullptr)
            return error;
        if (sq_setting_is_integer(record)) {
            sq_settings_set_integer(settings, static_cast<uint64_t>(number), sq_setting_integer(record));
            continue;
        }
        // Only the string setter can refuse a value; the integer setter above returns nothing to
        // test.
        error = sq_settings_set_string(settings, static_cast<uint64_t>(number), sq_setting_text(record));
        if (error != nullptr) {
            es_push(error, "Error applying settings array to settings object.");
            return error;
        }
    }
    return nullptr;
}

void sq_settings_array_drop_create_time(sq_settings_array *array, log_t *log) {
    sq_settings_array_check(array);
    // Works from a copy of the numbers because `remove_entry` changes the table, which must not
    // happen in the middle of an iteration.
    array_t *numbers = numbers_of(array);
    for (uwide i = 0; i < array_get_length(numbers); ++i) {
        int32_t number = number_at(numbers, i);
        if (!in_table(number) || !sq_settings_is_create_time(static_cast<uint64_t>(number)))
            continue;
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s has been ignored.",
                       sq_settings_field_name(static_cast<uint64_t>(number)));
        remove_entry(array, number);
    }
    array_destroy(numbers);
}

errstack_t *sq_settings_array_unknown_error(const sq_settings_array *array, uint32_t first_unknown) {
    sq_settings_array_check(array);
    // A shortcut: this value lies above every signed 32-bit number, so the loop would find nothing
    // anyway.
    if (first_unknown == SQ_SETTINGS_ARRAY_ALL_KNOWN)
        return nullptr;
    std::string names;
    array_t *numbers = numbers_of(array);
    for (uwide i = 0; i < array_get_length(numbers); ++i) {
        int32_t number = number_at(numbers, i);
        // Both sides are widened to signed 64 bits. Compared directly, an int32_t of -1 would
        // convert to 4294967295 and count as unknown; this way negative numbers fall below every
        // `first_unknown`.
        if (static_cast<int64_t>(number) < static_cast<int64_t>(first_unknown))
            continue;
        if (!names.empty())
            names += ", ";
        // Numbers beyond the table have no name here: name them by number.
        if (in_table(number)) {
            // With `first_unknown` 195 and entries 10, 195 and 200, the list holds the name of
            // setting 195 and "#200", in the table's order.
            names += sq_settings_field_name(static_cast<uint64_t>(number));
        } else {
            names += '#';
            names += std::to_string(number);
        }
    }
    // Freed before the early return below, so both outcomes release it.
    array_destroy(numbers);
    if (names.empty())
        return nullptr;
    return es_create(SQ_ERROR_UNKNOWN_SETTINGS, "The following settings are not recognized by the server: %s.",
                     names.c_str());
}

// ---- Transaction forms -------------------------------------------------------------

errstack_t *sq_setting_write_framed(transact_t *transaction, uint32_t channel, const sq_setting *record) {
    sq_setting_check(record);
    // Sized for the largest serialised record, so one stack buffer serves every setting.
    uint8_t bytes[SQ_SETTING_SERIALISED_MAX];
    uint32_t size = sq_setting_serialised_size(record);
    // Serialising advances the cursor, so a second pointer is used and `bytes` still marks the
    // start for the write.
    uint8_t *cursor = bytes;
    sq_setting_serialise(record, &cursor);
    // The size goes first because the reader needs it to find the record's end. If this write
    // fails, the record bytes are not sent.
    errstack_t *error = transact_write_be32(transaction, channel, size);
    if (error == nullptr)
        error = transact_write(transaction, channel, bytes, size);
    return error;
}

errstack_t *sq_settings_array_write_set_settings(const sq_settings_array *array, transact_t *transaction) {
    sq_settings_array_check(array);
    uint32_t old_style = 0;
    // Two passes run over one copy of the numbers: the counts lead their channels, so they must be
    // known before any entry is written. Entries 3, 50 and 180 give a count of 2 on channels 1 to
    // 3, two numbers, two values and one framed record on channel 4.
    array_t *numbers = numbers_of(array);
    for (uwide i = 0; i < array_get_length(numbers); ++i) {
        if (number_at(numbers, i) < static_cast<int32_t>(SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT))
            ++old_style;
    }
    errstack_t *error = transact_write_be32(transaction, CHANNEL_COUNT, old_style);
    if (error == nullptr)
        error = transact_write_be32(transaction, CHANNEL_NUMBERS, old_style);
    if (error == nullptr)
        error = transact_write_be32(transaction, CHANNEL_VALUES, old_style);
    for (uwide i = 0; error == nullptr && i < array_get_length(numbers); ++i) {
        int32_t number = number_at(numbers, i);
        const sq_setting *record = find(array, number);
        // Must be the same limit as in the counting loop above, or the counts sent would not match
        // the pairs that follow.
        if (number >= static_cast<int32_t>(SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT)) {
            error = sq_setting_write_framed(transaction, CHANNEL_RECORDS, record);
            continue;
        }
        // The bare form has room for 64 bits and no type, so a string record cannot travel this
        // way.
        TL_ASSERT(sq_setting_is_integer(record), "Must be an integer setting.");
        error = transact_write_be64(transaction, CHANNEL_NUMBERS, static_cast<uint64_t>(static_cast<int64_t>(number)));
        if (error == nullptr)
            error = transact_write_be64(transaction, CHANNEL_VALUES, static_cast<uint64_t>(sq_setting_integer(record)));
    }
    // The loop ends through its condition on an error instead of returning, so the numbers are
    // freed on every path.
    array_destroy(numbers);
    return error;
}

errstack_t *sq_settings_array_read_records(sq_settings_array *array, transact_t *transaction, uint32_t channel) {
    sq_settings_array_check(array);
    uint8_t bytes[SQ_SETTING_SERIALISED_MAX];
    while (transact_get_available(transaction, channel) > 0) {
        uint32_t size = 0;
        errstack_t *error = transact_read_be32(transaction, channel, &size);
        if (error != nullptr)
            return error;
        // Bounds the peer's size before it is used as the length of a read into `bytes`. A size
        // equal to the maximum still fits.
        if (size > SQ_SETTING_SERIALISED_MAX)
            return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT,
                             "Received setting size %u is greater than the maximum serialized size of %u.", size,
                             SQ_SETTING_SERIALISED_MAX);
        // A size of 0 skips the read and goes on to the deserialiser with no bytes; otherwise
        // fewer bytes than announced is an error.
        uint64_t got = size > 0 ? transact_read_available(transaction, channel, bytes, size) : 0;
        if (got < size)
            return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT, "Expected to read %u bytes, got %llu.", size,
                             static_cast<unsigned long long>(got));
        sq_setting record;
        sq_setting_init(&record);
        const uint8_t *cursor = bytes;
        // The deserialiser reports failure by throwing, while this interface returns errors. The
        // exception is turned into an owned error here, after the local record has been finished.
        try {
            sq_setting_deserialise(&record, &cursor, size);
        } catch (tl::ErrorStack &failure) {
            sq_setting_fini(&record);
            return failure.release();
        }
        error = store_received(array, &record);
        // Finished before the error is looked at, so success and refusal both release the local
        // record. The array holds its own copy.
        sq_setting_fini(&record);
        if (error != nullptr)
            return error;
    }
    // A failed receive shows as nothing waiting: report it rather than an empty read.
    errstack_t *held = transact_get_error(transaction);
    // The transaction keeps its own error, so the caller gets a copy to free.
    return held != nullptr ? es_copy(held) : nullptr;
}

errstack_t *sq_settings_array_read_set_settings(sq_settings_array *array, transact_t *transaction) {
    sq_settings_array_check(array);
    uint32_t settings = 0;
    uint32_t fields = 0;
    uint32_t values = 0;
    errstack_t *error = transact_read_be32(transaction, CHANNEL_COUNT, &settings);
    if (error == nullptr)
        error = transact_read_be32(transaction, CHANNEL_NUMBERS, &fields);
    if (error == nullptr)
        error = transact_read_be32(transaction, CHANNEL_VALUES, &values);
    if (error != nullptr)
        return error;
    // Two comparisons prove all three counts equal, so from here on any one of them may stand for
    // the others.
    if (settings != fields || fields != values)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "SetSettings transaction pre-v128 setting count (%u), field count (%u) and value count "
                         "(%u) do not all match.",
                         settings, fields, values);
    if (settings > SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "SetSettings pre-v128 setting count (%u)must be no more than %u.",
                         settings, SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT);
    // One number and one value are taken per round, which keeps the two channels in step. The
    // first failure ends the read with the earlier pairs already stored.
    for (uint32_t i = 0; i < fields; ++i) {
        uint64_t number = 0;
        uint64_t value = 0;
        error = transact_read_be64(transaction, CHANNEL_NUMBERS, &number);
        if (error == nullptr)
            error = transact_read_be64(transaction, CHANNEL_VALUES, &value);
        if (error != nullptr)
            return error;
        // Keys are signed 32-bit: a larger number must not wrap onto a real setting.
        if (number > static_cast<uint64_t>(INT32_MAX))
            return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT, "Received setting number %llu is out of range.",
                             static_cast<unsigned long long>(number));
        // The pair is wrapped in a temporary integer record so that it passes the same kind check
        // as a framed record: the number of a string setting is refused here.
        sq_setting record;
        sq_setting_init(&record);
        sq_setting_set_number(&record, static_cast<int32_t>(number));
        sq_setting_set_integer(&record, static_cast<int64_t>(value));
        error = store_received(array, &record);
        sq_setting_fini(&record);
        if (error != nullptr)
            return error;
    }
    // Runs after the pairs, so a framed record replaces a pair with the same number, and the test
    // below sees entries from both forms.
    error = sq_settings_array_read_records(array, transaction, CHANNEL_RECORDS);
    if (error != nullptr)
        return error;
    // INIFilePath names a file that the server reads: only local administration sets it.
    if (find(array, static_cast<int32_t>(SQ_SETTINGS_INI_FILE_PATH)) != nullptr)
        return es_create(SQ_ERROR_UNSUPPORTED, "%s can only be changed locally.",
                         sq_settings_field_name(SQ_SETTINGS_INI_FILE_PATH));
    return nullptr;
}

errstack_t *sq_settings_array_write_channel(const sq_settings_array *array, transact_t *transaction,
                                            uint32_t channel) {
    sq_settings_array_check(array);
    uwide count = hash_table_count(array->values);
    // An empty array is sent as a lone zero count with no records behind it.
    if (count == 0)
        return transact_write_be32(transaction, channel, 0);
    // Count and presence are both needed. A count of 196 could also come from 195 known settings
    // plus one number outside the table; with every number from 0 to 195 found as well, nothing
    // else can be present.
    TL_ASSERT(count == SQ_SETTINGS_COUNT, "Settings array must contain every setting, or no settings.");
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number)
        TL_ASSERT(find(array, static_cast<int32_t>(number)) != nullptr, "Settings array must contain every setting.");
    // These values travel without numbers: the position is the number. They must therefore go out
    // in ascending order with none left out.
    errstack_t *error = transact_write_be32(transaction, channel, SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT);
    for (uint32_t number = 0; error == nullptr && number < SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT; ++number) {
        const sq_setting *record = find(array, static_cast<int32_t>(number));
        TL_ASSERT(sq_setting_is_integer(record), "Must be an integer setting.");
        error = transact_write_be64(transaction, channel, static_cast<uint64_t>(sq_setting_integer(record)));
    }
    // From here each record carries its own number, so the reader does not depend on position.
    for (uint32_t number = SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT; error == nullptr && number < SQ_SETTINGS_COUNT; ++number)
        error = sq_setting_write_framed(transaction, channel, find(array, static_cast<int32_t>(number)));
    return error;
}

errstack_t *sq_settings_array_read_channel(sq_settings_array *array, transact_t *transaction, uint32_t channel) {
    sq_settings_array_check(array);
    uint32_t count = 0;
    errstack_t *error = transact_read_be32(transaction, channel, &count);
    if (error != nullptr)
        return error;
    // Bounded before the loop, since each value read creates or replaces an entry. A smaller count
    // is accepted and fills only the first settings.
    if (count > SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT)
        return es_create(SQ_ERROR_BAD_NETWORK_ARGUMENT, "Maximum number of old-style settings is %u ,got %u.",
                         SQ_SETTINGS_ARRAY_OLD_STYLE_COUNT, count);
    for (uint32_t number = 0; number < count; ++number) {
        uint64_t value = 0;
        error = transact_read_be64(transaction, channel, &value);
        if (error != nullptr)
            return error;
        // The loop index serves as the setting number: a count of 3 fills settings 0, 1 and 2 in
        // that order.
        sq_setting_set_integer(entry(array, static_cast<int32_t>(number)), static_cast<int64_t>(value));
    }
    // The remainder of the channel is taken as framed records until it is drained, so nothing else
    // may follow the array on this channel.
    return sq_settings_array_read_records(array, transaction, channel);
}

errstack_t *sq_settings_array_send(const sq_settings_array *array, transact_t *transaction) {
    // Forwards without a check of its own, as the called function starts with one; the same holds
    // for the receiving side below.
    return sq_settings_array_write_set_settings(array, transaction);
}

errstack_t *sq_settings_array_receive(sq_settings_array *array, transact_t *transaction) {
    return sq_settings_array_read_set_settings(array, transaction);
}
