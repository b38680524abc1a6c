/*
 * Checks how the engine's error stacks are written, logged, classified and built. The fixture
 * attaches a rope to an output stream, so the text ends up in memory, where take() reads and
 * empties it. Whether a code is severe decides the prefix, the tally and the log level alike.
 * Writing or logging a stack leaves it to the caller, while the variant given the pointer's
 * address frees it and clears the pointer.
 */
#include "engine/sq_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "engine/sq_blob_tag.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_error_test {

using tl_test::entries;

namespace {

class SqErrorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        rope_ = rope_create("");
        stream_ = o_stream_create();
        os_att_rope(stream_, rope_);
    }
    void TearDown() override {
        // The stream goes before the rope it writes to.
        o_stream_destroy(stream_);
        rope_destroy(rope_);
    }

    // Empties the rope after copying, so the next expectation sees nothing but newer text.
    std::string take() {
        std::string text(rope_->buffer, rope_->length);
        rope_clear(rope_);
        return text;
    }

    rope_t *rope_ = nullptr;
    o_stream_t *stream_ = nullptr;
};

}  // namespace

TEST_F(SqErrorTest, WriteStackPrefixAndTally) {
    // The boundary lies between 9999 and 10000; 0 counts as an ordinary error and -1 as severe. An
    // ordinary error raises slot 1 of the tally, a severe one slot 2.
    const struct {
        int32_t code;
        const char *prefix;
        dg_tuple_t tally;
    } cases[] = {{9999, "E: ", {0, 1, 0, 0, 0, 0, 0, 0}},
                 {0, "E: ", {0, 1, 0, 0, 0, 0, 0, 0}},
                 {10000, "S: ", {0, 0, 1, 0, 0, 0, 0, 0}},
                 {-1, "S: ", {0, 0, 1, 0, 0, 0, 0, 0}}};
    for (const auto &c : cases) {
        dg_tuple_t *tuple = dg_create();
        errstack_t *error = es_create(c.code, "inner");
        // The entry pushed last is printed first, with the older one indented below it.
        es_push(error, "outer");
        sq_error_write_stack(stream_, tuple, error);
        // Style 1 ends with its own newline; the line adds one more.
        EXPECT_EQ(take(), std::string(c.prefix) + "outer\n     inner\n\n") << c.code;
        EXPECT_TRUE(dg_equal(tuple, &c.tally)) << c.code;
        sq_error_write_stack(stream_, nullptr, error);  // no tuple
        take();
        es_destroy(error);
        dg_destroy(tuple);
    }
}

TEST_F(SqErrorTest, WriteStackDestroyClearsThePointer) {
    errstack_t *error = es_create(10001, "corrupt");
    sq_error_write_stack_destroy(stream_, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(take(), "S: corrupt\n\n");
    // The count is not tied to one stack, so a stack leaked by an earlier test in the same process
    // would show here too.
    EXPECT_EQ(es_frames_in_use(), 0u);
    EXPECT_ASSERTION(sq_error_write_stack_destroy(stream_, nullptr, &error),
                     "sq_error_write_stack_destroy: NULL error stack passed.");
    EXPECT_ASSERTION(sq_error_write_stack(stream_, nullptr, nullptr), "sq_error_write_stack: NULL error stack passed.");
    EXPECT_ASSERTION(sq_error_log_stack(nullptr, nullptr), "sq_error_log_stack: NULL error stack passed.");
}

TEST_F(SqErrorTest, LogStackLevelFollowsSeverity) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    // Limits a line to level, file name and message, so that its text does not vary between runs.
    log_set_fields(log, LOG_FACILITY_STREAM, LOG_FIELD_LEVEL | LOG_FIELD_FILE);
    // 10000 and -1 give the same severe line. The log holds the repeat back until it is flushed,
    // so the first take() sees two lines of three.
    for (int32_t code : {9999, 10000, -1}) {
        errstack_t *error = es_create(code, "first");
        es_push(error, "second");
        sq_error_log_stack(log, error);
        es_destroy(error);
    }
    EXPECT_EQ(take(), "E: sq_error.cpp: second first\nS: sq_error.cpp: second first\n");
    log_flush(log);  // the third line repeats the second
    EXPECT_EQ(take(), "S: sq_error.cpp: second first\n");
    log_destroy(log);
}

TEST_F(SqErrorTest, CodeClasses) {
    // The cases sit on the edges: 5 and 6, 16 and 17, 10012 and 10013, 10017 and 10018 differ in
    // being terminal. The classes overlap: 10013 is both terminal and severe, and 10021 is a
    // severe network error that is not terminal.
    const struct {
        int32_t code;
        bool terminal, network, severe;
    } cases[] = {{0, false, false, false},     {5, false, false, false},      {6, true, false, false},
                 {11, true, false, false},     {16, true, false, false},      {17, false, false, false},
                 {9999, false, false, false},  {10000, false, false, true},   {10012, false, false, true},
                 {10013, true, false, true},   {10017, true, false, true},    {10018, false, false, true},
                 {10021, false, true, true},   {-1, false, false, true},      {50005, false, false, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(sq_error_is_terminal(c.code), c.terminal) << c.code;
        EXPECT_EQ(sq_error_is_network(c.code), c.network) << c.code;
        EXPECT_EQ(sq_error_is_severe(c.code), c.severe) << c.code;
    }
}

TEST_F(SqErrorTest, StandardStacks) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes, 2);
    errstack_t *error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "lookup");
    // Adds its entry to the stack it is given, so the newest entry, back(), is the one with the
    // tag in hex.
    sq_error_blob_not_found(error, tag);
    EXPECT_EQ(entries(error).back(), "BLOB 0AFF is not in the strathom.");
    es_destroy(error);
    sq_blob_tag_destroy(tag);

    tl_test::expect_error(sq_error_not_supported("1A2B3C4D", "Cannot do that."), 7,
                          {"Internal reference #1A2B3C4D.", "Cannot do that.", "This operation is not supported."});
    tl_test::expect_error(sq_error_feature_unsupported(nullptr, nullptr, nullptr), 7,
                          {"Strathom feature is not supported."});
}

TEST_F(SqErrorTest, OutOfMemory) {
    errstack_t *error = sq_error_out_of_memory(nullptr, true, 4096);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(es_get_code(error), 10008);
    EXPECT_EQ(all[0], "Internal reference #NULL.");
    // The memory figures change from run to run, so only their form is matched.
    EXPECT_THAT(all[1], testing::MatchesRegex("Requested 4096 Allocated [0-9]+ Available [0-9]+ \\(bytes\\)\\."));
    EXPECT_EQ(all[2], "Failure point triggered.");
    EXPECT_EQ(all[3], "Out of memory.");
    es_destroy(error);

    error = sq_error_out_of_memory("0000ABCD", false, 1);
    all = entries(error);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "Internal reference #0000ABCD.");
    // Without the failure point the third entry has some other text, which the test leaves open.
    EXPECT_NE(all[2], "Failure point triggered.");
    EXPECT_FALSE(all[2].empty());
    es_destroy(error);
}

}  // namespace sq_error_test
