/*
 * Tests a reader that takes one name and value pair per line from an input stream and maps the
 * name to a field number through a callback. The fixture owns the stream, the reader and the two
 * result ropes. A read stops in front of the line feed, so a test that goes on to another line
 * must advance the stream itself. The cases cover repeated and unknown fields, missing parts, a
 * separator character and damaged magic numbers.
 */
#include "text/parse_name_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/i_stream.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/parse.h"
#include "text/rope.h"

namespace parse_name_value_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

// Callback that numbers the known names from 1, so "Port" is 1 and "Size" is 3. The comparison is
// case-sensitive, and -1 stands for an unknown name.
int64_t field_of(const char *name) {
    static const char *const NAMES[] = {"Port", "Name", "Size"};
    for (int64_t i = 0; i < 3; ++i)
        if (std::strcmp(name, NAMES[i]) == 0)
            return i + 1;
    return -1;
}

class ParseNameValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests in one process share the error stack, so it is set up just once.
        if (!es_is_initialised()) es_initialise();
        stream_ = i_stream_create();
        // The ropes start with text in them, so an exact match after a read shows that the reader
        // replaces the content.
        name_ = rope_create("stale");
        value_ = rope_create("stale");
    }
    void TearDown() override {
        // The reader goes first because it works on the stream destroyed after it.
        parse_name_value_destroy(reader_);
        i_stream_destroy(stream_);
        rope_destroy(name_);
        rope_destroy(value_);
    }

    // Keeps the text in a member so that its characters outlive this call while the stream is
    // read. The old reader_ pointer is overwritten without being destroyed, so a test that calls
    // this again must destroy the old reader first. The 4 passed on is one above the highest
    // number field_of returns.
    parse_name_value_t *reader(const char *text) {
        text_ = text;
        i_stream_attach_string(stream_, text_.c_str());
        reader_ = parse_name_value_create(stream_, field_of, 4);
        return reader_;
    }

    // Consumes the line feed the reader leaves.
    void next_line() { i_stream_advance(stream_); }

    i_stream_t *stream_ = nullptr;
    parse_name_value_t *reader_ = nullptr;
    std::string text_;
    rope_t *name_ = nullptr, *value_ = nullptr;
    int64_t field_ = 0;
};

TEST_F(ParseNameValueTest, ReadsLinesAndRefusesAFieldTwice) {
    parse_name_value_t *r = reader("Port     1062   \nUnknown x\nName a b\t \nPort 80\n");
    EXPECT_EQ(parse_name_value_get_stream(r), stream_);
    EXPECT_TRUE(ok(parse_name_value_read(r, name_, value_, &field_)));
    EXPECT_STREQ(rope_get_string(name_), "Port");
    EXPECT_STREQ(rope_get_string(value_), "1062");
    EXPECT_EQ(field_, 1);
    EXPECT_EQ(i_stream_peek_or_end(stream_), '\n');
    next_line();
    // An unknown name is no error.
    EXPECT_TRUE(ok(parse_name_value_read(r, name_, value_, &field_)));
    EXPECT_EQ(field_, -1);
    EXPECT_STREQ(rope_get_string(value_), "x");
    next_line();
    EXPECT_TRUE(ok(parse_name_value_read(r, name_, value_, &field_)));
    EXPECT_EQ(field_, 2);
    EXPECT_STREQ(rope_get_string(value_), "a b");
    next_line();
    expect_error(parse_name_value_read(r, name_, value_, &field_), PA_ERROR,
                 {"Field Port on line 4 has been specified twice."});
    EXPECT_EQ(field_, -1);
    EXPECT_EQ(parse_name_value_line_of(r, 1), 1u);  // the first reading stays recorded
    EXPECT_EQ(parse_name_value_line_of(r, 2), 3u);
    // 0 means that the field has not been read; real line numbers start at 1.
    EXPECT_EQ(parse_name_value_line_of(r, 3), 0u);
}

TEST_F(ParseNameValueTest, MissingPieces) {
    struct Case {
        const char *text;
        char separator;
        const char *error;
    } cases[] = {
        {" Port 1", ' ', "Expecting a name and a value on line 1."},
        {"\n", ' ', "Expecting a name and a value on line 1."},
        {"", ' ', "Expecting a name and a value on line 1."},
        {"Port\n", ' ', "Expecting a value after the name on line 1."},
        {"Port   ", ' ', "Expecting a value after the name on line 1."},
        {"Port 1", '=', "Tuple separator not found on line 1."},
        {"Port =\n", '=', "Expecting a value after the name on line 1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Frees the reader of the previous case before reader() replaces the pointer. In the first
        // pass this is the null the fixture starts with.
        parse_name_value_destroy(reader_);
        parse_name_value_t *r = reader(c.text);
        parse_name_value_set_separator(r, c.separator);
        expect_error(parse_name_value_read(r, name_, value_, &field_), PA_ERROR, {c.error});
        EXPECT_EQ(field_, -1);
    }
}

TEST_F(ParseNameValueTest, Separator) {
    // The first separator splits the line, and later ones belong to the value, hence "x = y".
    // Blanks on both sides of the separator are dropped.
    parse_name_value_t *r = reader("Size=5\nName  =  x = y  \n");
    parse_name_value_set_separator(r, '=');
    EXPECT_TRUE(ok(parse_name_value_read(r, name_, value_, &field_)));
    EXPECT_STREQ(rope_get_string(name_), "Size");
    EXPECT_STREQ(rope_get_string(value_), "5");
    next_line();
    EXPECT_TRUE(ok(parse_name_value_read(r, name_, value_, &field_)));
    EXPECT_STREQ(rope_get_string(name_), "Name");
    EXPECT_STREQ(rope_get_string(value_), "x = y");
}

TEST_F(ParseNameValueTest, Check) {
    EXPECT_ASSERTION(parse_name_value_check(nullptr), "NULL parse name value object.");
    parse_name_value_t *r = reader("");
    r->magic1 = 1;
    EXPECT_ASSERTION(parse_name_value_check(r), "Parse name value object magic1 failed.");
    r->magic1 = PARSE_NAME_VALUE_MAGIC1;
    r->magic2 = 1;
    EXPECT_ASSERTION(parse_name_value_check(r), "Parse name value object magic2 failed.");
    // Both numbers are valid again here because TearDown still destroys this reader.
    r->magic2 = PARSE_NAME_VALUE_MAGIC2;
}

}  // namespace

}  // namespace parse_name_value_test
