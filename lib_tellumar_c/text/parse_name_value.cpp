/*
 * Parses lines made of a name, a separator and a value from a stream that stays with the caller. A
 * read moves through the line by peeking, so the character that ends one part is still there for
 * the next step, and it fills two ropes supplied by the caller. The name then goes through the
 * field callback, and a known field is entered with its line in a hash table, which both detects
 * repeats and answers later line queries. The separator must be set before the read it should
 * affect.
 */
#include "text/parse_name_value.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/hash_table.h"
#include "files/i_stream.h"
#include "memory/mem_thin.h"
#include "text/parse.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "parse_name_value";

namespace {

unsigned long long line_of(const parse_name_value_t *reader) {
    return static_cast<unsigned long long>(i_stream_get_line(reader->stream));
}

// Returns the first character that is not a space, still unread, or the end mark. Tabs are not
// skipped.
int skip_blanks(i_stream_t *stream) {
    int c = i_stream_peek_or_end(stream);
    while (c == ' ')
        c = i_stream_advance_peek_or_end(stream);
    return c;
}

}  // namespace

void parse_name_value_check(const parse_name_value_t *reader) {
    TL_ASSERT(reader != nullptr, "NULL parse name value object.");
    // The magic words are read through the pointer, so a null one must leave here if the assertion
    // returns.
    if (reader == nullptr)
        return;
    TL_ASSERT(reader->magic1 == PARSE_NAME_VALUE_MAGIC1, "Parse name value object magic1 failed.");
    TL_ASSERT(reader->magic2 == PARSE_NAME_VALUE_MAGIC2, "Parse name value object magic2 failed.");
}

parse_name_value_t *parse_name_value_create(i_stream_t *stream, parse_name_value_field_t field_of,
                                            uwide size_hint) {
    TL_ASSERT(stream != nullptr, "NULL stream.");
    TL_ASSERT(field_of != nullptr, "NULL field function.");
    auto *reader = static_cast<parse_name_value_t *>(mem_alloc(sizeof(parse_name_value_t)));
    reader->magic1 = PARSE_NAME_VALUE_MAGIC1;
    reader->stream = stream;
    reader->field_of = field_of;
    reader->lines = hash_table_create(HASH_TABLE_LINEAR, size_hint, sizeof(int64_t), sizeof(uint64_t));
    reader->separator = ' ';
    reader->magic2 = PARSE_NAME_VALUE_MAGIC2;
    return reader;
}

void parse_name_value_set_separator(parse_name_value_t *reader, char separator) {
    parse_name_value_check(reader);
    // Kept unsigned so that a separator above 127 compares as 128 to 255 instead of as a negative
    // number.
    reader->separator = static_cast<uint8_t>(separator);
}

errstack_t *parse_name_value_read(parse_name_value_t *reader, rope_t *name, rope_t *value, int64_t *field) {
    parse_name_value_check(reader);
    TL_ASSERT(name != nullptr && value != nullptr && field != nullptr, "NULL argument.");
    i_stream_t *stream = reader->stream;
    const int separator = reader->separator;
    *field = -1;
    rope_clear(name);
    rope_clear(value);

    int c = i_stream_peek_or_end(stream);
    // An unread line feed counts as an empty line and fails here, so the caller must consume the
    // one left by the previous read before reading again.
    if (c == ' ' || c == '\n' || c == IS_END)
        return es_create(PA_ERROR, "Expecting a name and a value on line %llu.", line_of(reader));
    // With ':' as separator, "a:b" and "a : b" both give the name a, while "a b: c" stops at the
    // space and then fails because b is not the separator.
    for (; c != ' ' && c != '\n' && c != IS_END && c != separator; c = i_stream_advance_peek_or_end(stream))
        rope_append_char(name, static_cast<char>(c));
    c = skip_blanks(stream);
    if (separator != ' ') {
        if (c != separator)
            return es_create(PA_ERROR, "Tuple separator not found on line %llu.", line_of(reader));
        i_stream_advance(stream);
        c = skip_blanks(stream);
    }
    if (c == ' ' || c == '\n' || c == IS_END)
        return es_create(PA_ERROR, "Expecting a value after the name on line %llu.", line_of(reader));
    for (; c != '\n' && c != IS_END; c = i_stream_advance_peek_or_end(stream))
        rope_append_char(value, static_cast<char>(c));
    rope_strip_trailing_blanks(value);

    int64_t number = reader->field_of(rope_get_string(name));
    // An unknown name skips the table, so it can be repeated without an error.
    if (number != -1) {
        // Taken while the line feed is still unread, so the stream is still on this field's line.
        uint64_t line = i_stream_get_line(stream);
        // The first line a field was read on stays recorded.
        if (!hash_table_add(reader->lines, &number, &line))
            return es_create(PA_ERROR, "Field %s on line %llu has been specified twice.", rope_get_string(name),
                             static_cast<unsigned long long>(line));
    }
    *field = number;
    return nullptr;
}

uint64_t parse_name_value_line_of(const parse_name_value_t *reader, int64_t field) {
    parse_name_value_check(reader);
    const void *line = hash_table_find(reader->lines, &field);
    if (line == nullptr)
        return 0;
    uint64_t value;
    // Copying the bytes avoids assuming that the table keeps its values aligned for a 64-bit read.
    std::memcpy(&value, line, sizeof value);
    return value;
}

i_stream_t *parse_name_value_get_stream(const parse_name_value_t *reader) {
    parse_name_value_check(reader);
    return reader->stream;
}

void parse_name_value_destroy(parse_name_value_t *reader) {
    if (reader == nullptr)
        return;
    parse_name_value_check(reader);
    hash_table_destroy(reader->lines);
    reader->lines = nullptr;
    // Stamped before the memory is released, so that the record no longer carries the live magic
    // words.
    reader->magic1 = PARSE_NAME_VALUE_DEAD1;
    reader->magic2 = PARSE_NAME_VALUE_DEAD2;
    mem_free(reader);
}
