// A reader of "name value" lines that maps each name to a field number through a
// caller callback, remembers the line each field was read on and refuses a field
// given twice.
//
// A reader belongs to one thread at a time. Failures are new error stacks with code
// -1 that the caller owns. Assertions are of module "parse_name_value".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct hash_table_t;
struct i_stream_t;
struct rope_t;

constexpr uint32_t PARSE_NAME_VALUE_MAGIC1 = 0xE2C5AD1F;
constexpr uint32_t PARSE_NAME_VALUE_MAGIC2 = 0xD18B6783;
constexpr uint32_t PARSE_NAME_VALUE_DEAD1 = 0x1D3A52E0;
constexpr uint32_t PARSE_NAME_VALUE_DEAD2 = 0x2E74987C;

// Maps a name to its field number, or -1 for a name the caller does not know.
typedef int64_t (*parse_name_value_field_t)(const char *name);

// "parse_name_value" in the object-type registry.
struct parse_name_value_t {
    uint32_t magic1;
    i_stream_t *stream;                 // not owned
    parse_name_value_field_t field_of;  // name to field number
    hash_table_t *lines;                // field number (8 bytes) -> line (8 bytes)
    uint8_t separator;                  // between name and value; blank by default
    uint32_t magic2;
};

// A new reader over `stream` (not owned; it must outlive the reader) with separator
// blank; `size_hint` sizes the table of fields read. The caller destroys it.
parse_name_value_t *parse_name_value_create(i_stream_t *stream, parse_name_value_field_t field_of,
                                            uwide size_hint);
void parse_name_value_set_separator(parse_name_value_t *reader, char separator);

// Reads one "name value" line into the ropes (emptied first), leaving the line feed
// unread, and stores the name's field number in `*field` (-1 for an unknown name,
// which is no error). Messages "Expecting a name and a value on line %llu.",
// "Tuple separator not found on line %llu.", "Expecting a value after the name on
// line %llu.", "Field %s on line %llu has been specified twice.".
[[nodiscard]] errstack_t *parse_name_value_read(parse_name_value_t *reader, rope_t *name, rope_t *value,
                                                int64_t *field);
// The line the field was read on, 0 when not yet.
uint64_t parse_name_value_line_of(const parse_name_value_t *reader, int64_t field);
i_stream_t *parse_name_value_get_stream(const parse_name_value_t *reader);

// Frees the table and the record (not the stream); NULL is ignored.
void parse_name_value_destroy(parse_name_value_t *reader);
// Asserts "NULL parse name value object.", "Parse name value object magic1
// failed.", "Parse name value object magic2 failed.".
void parse_name_value_check(const parse_name_value_t *reader);
