/*
 * Holds one numbered setting as either a 64-bit integer or a counted text, and converts it to and
 * from a big-endian byte form. Initialising a record sets two markers, which the accessors and
 * setters check before use; finishing it frees the text and overwrites the markers. The text
 * belongs to its record: setters copy what they are given and free what they replace, and they
 * keep type, text and value in step. Writer and reader share one byte layout and advance a cursor,
 * so records can follow one another in a buffer.
 */
#include "settings/sq_setting.h"

#include <atomic>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_setting";

namespace {

void put_be32(uint8_t *out, uint32_t value) {
    // Fills from the last byte back to the first, taking the low eight bits each turn: 0x01020304
    // is stored as 01 02 03 04 whatever the host's byte order.
    for (int i = 3; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

void put_be64(uint8_t *out, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

uint32_t get_be32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// The first four bytes are the high half: 00 00 00 01 00 00 00 02 reads as 0x100000002.
uint64_t get_be64(const uint8_t *in) { return static_cast<uint64_t>(get_be32(in)) << 32 | get_be32(in + 4); }

void drop_text(sq_setting *record) {
    if (record->text != nullptr)
        mem_free(record->text);
    // Pointer and length are cleared together, so dropping twice does no harm. The type is left
    // for the caller to set.
    record->text = nullptr;
    record->text_length = 0;
}

// Replaces the text with a NUL-terminated copy of `length` bytes. REQUIRES: length <= 4095.
void store_text(sq_setting *record, const void *bytes, uwide length) {
    char *copy = nullptr;
    // An empty text is kept as a NULL pointer with length 0, so code that reads `text` directly
    // must allow for NULL. Otherwise one byte more is allocated for the NUL, which the length does
    // not count.
    if (length != 0) {
        copy = static_cast<char *>(mem_alloc(length + 1));
        memcpy(copy, bytes, length);
        copy[length] = '\0';
    }
    drop_text(record);  // after the copy: `bytes` may be the record's own text
    record->text = copy;
    record->text_length = static_cast<uint32_t>(length);
}

// Old contents are overwritten without being freed. The record must therefore be raw or finished
// memory; a text it still owned would leak.
void fill_empty(sq_setting *record) {
    record->magic1 = SQ_SETTING_MAGIC1;
    record->number = SQ_SETTING_NO_NUMBER;
    record->type = SQ_SETTING_TYPE_INTEGER;
    record->value = 0;
    record->text = nullptr;
    record->text_length = 0;
    record->magic2 = SQ_SETTING_MAGIC2;
}

// Raises the short-data error of one part of the record.
[[noreturn]] void throw_short(uwide wanted, uwide have, const char *part) {
    tl::ErrorStack error(SQ_ERROR_INVALID_ARGUMENT, "Want %llu bytes, only have %llu.",
                         static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(have));
    error.push("Not enough data to contain the setting's %s.", part);
    throw error;
}

}  // namespace

void sq_setting_check(const sq_setting *record) {
    if (record == nullptr)
        TL_FAIL("Setting is NULL.");
    else if (record->magic1 != SQ_SETTING_MAGIC1)
        TL_FAIL("Setting mag1.");
    else if (record->magic2 != SQ_SETTING_MAGIC2)
        TL_FAIL("Setting mag2.");
}

void sq_setting_init(sq_setting *record) {
    TL_ASSERT(record != nullptr, "Setting is NULL.");
    if (record != nullptr)
        fill_empty(record);
}

void sq_setting_from_table(sq_setting *record, const sq_settings_field *row) {
    sq_setting_init(record);
    TL_ASSERT(row != nullptr && row->name != nullptr, "Setting table row is NULL.");
    if (record == nullptr || row == nullptr || row->name == nullptr)
        return;
    record->number = static_cast<int32_t>(row->number);
    // A row with a default text gives a string setting even if that text is empty. Without one the
    // record keeps the integer type it got from init.
    if (row->default_text != nullptr)
        sq_setting_set_string(record, row->default_text);
    else
        record->value = row->default_integer;
}

void sq_setting_init_copy(sq_setting *destination, const sq_setting *source) {
    sq_setting_init(destination);
    if (destination != nullptr)
        sq_setting_assign(destination, source);
}

void sq_setting_fini(sq_setting *record) {
    sq_setting_check(record);
    drop_text(record);
    // Replacing the markers lets a later check report use of a finished record. A record must be
    // initialised again before it can be reused.
    record->magic1 = SQ_SETTING_DEAD1;
    record->magic2 = SQ_SETTING_DEAD2;
}

sq_setting *sq_setting_create() {
    auto *record = static_cast<sq_setting *>(mem_alloc(sizeof(sq_setting)));
    fill_empty(record);
    return record;
}

void sq_setting_destroy(sq_setting *record) {
    sq_setting_fini(record);
    mem_free(record);
}

void sq_setting_assign(sq_setting *destination, const sq_setting *source) {
    sq_setting_check(destination);
    sq_setting_check(source);
    if (destination == source)
        return;
    // Both records end up with their own copy of the text, so either can be changed or destroyed
    // without touching the other.
    store_text(destination, source->text, source->text_length);
    destination->number = source->number;
    destination->type = source->type;
    destination->value = source->value;
}

void sq_setting_set_integer(sq_setting *record, int64_t value) {
    sq_setting_check(record);
    // Only a change from string to integer touches the text and type. A record that is already an
    // integer gets just the atomic store below.
    if (record->type != SQ_SETTING_TYPE_INTEGER) {
        drop_text(record);
        record->type = SQ_SETTING_TYPE_INTEGER;
    }
    // A store's live settings take run-time changes while other threads read them.
    std::atomic_ref<int64_t>(record->value).store(value, std::memory_order_relaxed);
}

void sq_setting_set_string(sq_setting *record, const char *text) {
    TL_ASSERT(text != nullptr, "String setting value is NULL.");
    sq_setting_set_bytes(record, text, text == nullptr ? 0 : strlen(text));
}

void sq_setting_set_bytes(sq_setting *record, const void *bytes, uwide length) {
    sq_setting_check(record);
    // A text that is too long is refused before anything is changed, so the record keeps its old
    // value and type.
    if (length > SQ_SETTING_TEXT_MAX) {
        TL_FAIL("String setting value is too large.");
        return;
    }
    store_text(record, bytes, length);
    record->type = SQ_SETTING_TYPE_STRING;
    // sq_setting_integer does not look at the type, so the zero keeps it from returning a stale
    // integer for a string record.
    record->value = 0;
}

void sq_setting_set_number(sq_setting *record, int32_t number) {
    sq_setting_check(record);
    record->number = number;
}

int32_t sq_setting_number(const sq_setting *record) {
    sq_setting_check(record);
    return record->number;
}

uint32_t sq_setting_type(const sq_setting *record) {
    sq_setting_check(record);
    return record->type;
}

bool sq_setting_is_integer(const sq_setting *record) { return sq_setting_type(record) == SQ_SETTING_TYPE_INTEGER; }

bool sq_setting_is_string(const sq_setting *record) { return sq_setting_type(record) == SQ_SETTING_TYPE_STRING; }

int64_t sq_setting_integer(const sq_setting *record) {
    sq_setting_check(record);
    // atomic_ref needs a non-const object, hence the cast; the load itself writes nothing. Relaxed
    // order gives a whole value but no ordering against the other fields.
    return std::atomic_ref<int64_t>(const_cast<int64_t &>(record->value)).load(std::memory_order_relaxed);
}

const char *sq_setting_text(const sq_setting *record) {
    sq_setting_check(record);
    // The pointer is to the record's own text and is good until that text is replaced or freed.
    // Texts set as bytes may contain zero bytes, so their length must come from
    // sq_setting_text_length.
    return record->text != nullptr ? record->text : "";
}

uint32_t sq_setting_text_length(const sq_setting *record) {
    sq_setting_check(record);
    return record->text_length;
}

bool sq_setting_equal(const sq_setting *a, const sq_setting *b) {
    sq_setting_check(a);
    sq_setting_check(b);
    if (a->type != b->type || a->number != b->number)
        return false;
    switch (a->type) {
    case SQ_SETTING_TYPE_INTEGER:
        return a->value == b->value;
    case SQ_SETTING_TYPE_STRING:
        // Lengths are compared first, so memcmp never runs past the shorter text, and the test for
        // 0 keeps the NULL of an empty text away from it.
        return a->text_length == b->text_length &&
               (a->text_length == 0 || memcmp(a->text, b->text, a->text_length) == 0);
    default:
        TL_FAIL("Unhandled setting type %u.", a->type);
        return false;
    }
}

uint32_t sq_setting_serialised_size(const sq_setting *record) {
    sq_setting_check(record);
    // Both forms start with the type at offset 0 and the number at 4. An integer follows as eight
    // bytes at 8; a string has its length at 8 and its bytes from 12, without the NUL. The size
    // constants must agree with these offsets.
    uint32_t size = record->type == SQ_SETTING_TYPE_STRING ? SQ_SETTING_STRING_HEADER_SIZE + record->text_length
                                                           : SQ_SETTING_INTEGER_SIZE;
    TL_ASSERT(size <= SQ_SETTING_SERIALISED_MAX, "Serialized setting size (%u) must be less than %u.", size,
              SQ_SETTING_SERIALISED_MAX);
    return size;
}

void sq_setting_serialise(const sq_setting *record, uint8_t **cursor) {
    uint32_t size = sq_setting_serialised_size(record);
    TL_ASSERT(cursor != nullptr && *cursor != nullptr, "Serialization cursor is NULL.");
    // Nothing is written and the cursor stays put in these cases. The room behind the cursor is
    // not checked, so the caller must provide at least the serialised size.
    if (cursor == nullptr || *cursor == nullptr || size > SQ_SETTING_SERIALISED_MAX)
        return;
    uint8_t *out = *cursor;
    bool text = record->type == SQ_SETTING_TYPE_STRING;
    put_be32(out, text ? SQ_SETTING_TYPE_STRING : SQ_SETTING_TYPE_INTEGER);
    put_be32(out + 4, static_cast<uint32_t>(record->number));
    if (text) {
        put_be32(out + 8, record->text_length);
        if (record->text_length != 0)
            memcpy(out + 12, record->text, record->text_length);
    } else {
        // Negative values survive the trip through unsigned: -1 is written as eight 0xFF bytes and
        // read back as -1.
        put_be64(out + 8, static_cast<uint64_t>(record->value));
    }
    *cursor = out + size;
}

void sq_setting_deserialise(sq_setting *record, const uint8_t **cursor, uwide available) {
    sq_setting_check(record);
    // A NULL cursor is allowed with no data and then ends in the short-data error, wanting 4 bytes
    // and having 0.
    TL_ASSERT(cursor != nullptr && (*cursor != nullptr || available == 0), "Deserialization cursor is NULL.");
    if (cursor == nullptr || (*cursor == nullptr && available != 0))
        return;
    const uint8_t *in = *cursor;
    // Each length is checked before its bytes are read, and the checks that throw come before the
    // record or the cursor is changed. Bytes after the record are ignored, which lets the next one
    // be read from the moved cursor.
    try {
        if (available < 4)
            throw_short(4, available, "magic");
        uint32_t type = get_be32(in);
        if (type != SQ_SETTING_TYPE_INTEGER && type != SQ_SETTING_TYPE_STRING)
            throw tl::ErrorStack(SQ_ERROR_INVALID_ARGUMENT, "Invalid setting magic 0x%x.", type);
        if (available < 8)
            throw_short(4, available - 4, "field");
        auto number = static_cast<int32_t>(get_be32(in + 4));
        // What remains after type and number. With 14 bytes available and a string length of 3,
        // `left` is 6, then 2 after the length field, and the error says 3 wanted, 2 had.
        uwide left = available - 8;
        if (type == SQ_SETTING_TYPE_INTEGER) {
            if (left < 8)
                throw_short(8, left, "integer value");
            auto value = static_cast<int64_t>(get_be64(in + 8));
            sq_setting_set_integer(record, value);
            record->number = number;
            *cursor = in + SQ_SETTING_INTEGER_SIZE;
            return;
        }
        if (left < 4)
            throw_short(4, left, "string length");
        uint32_t length = get_be32(in + 8);
        // This must be tested before sq_setting_set_bytes, which would refuse the text with an
        // assertion and return, and the cursor would still move on.
        if (length > SQ_SETTING_TEXT_MAX)
            throw tl::ErrorStack(SQ_ERROR_INVALID_ARGUMENT,
                                 "Setting string length of %u is greater than the maximum supported length.", length);
        left -= 4;
        if (left < length)
            throw_short(length, left, "string value");
        sq_setting_set_bytes(record, in + SQ_SETTING_STRING_HEADER_SIZE, length);
        record->number = number;
        *cursor = in + SQ_SETTING_STRING_HEADER_SIZE + length;
    } catch (tl::ErrorStack &error) {
        // The error is caught by reference, so the bare throw passes on the same object with this
        // outer message added.
        error.push("Error deserializing setting.");
        throw;
    }
}
