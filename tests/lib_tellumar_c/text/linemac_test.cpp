/*
 * Exercises a table of one-character macros and the replacement of "$" sequences in a line. Most
 * substitution cases pass through a small helper that runs them on a fresh rope and returns the
 * failure flag with the resulting text. The other tests cover copies, clearing, refused names and
 * damaged magic numbers. Note the sense of the result: the substitution calls return true on
 * failure.
 */
#include "text/linemac.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace linemac_test {

namespace {

struct Sub {
    bool failed;
    std::string text;
};

Sub sub(const linemac_t *set, const char *line) {
    // lm_sub asserts on a rope that already holds text, so the helper gives it a new one per call.
    // The text is copied out before the rope is destroyed.
    rope_t *rope = rope_create(nullptr);
    bool failed = lm_sub(set, line, rope);
    Sub out{failed, std::string(rope_get_string(rope), rope_get_length(rope))};
    rope_destroy(rope);
    return out;
}

TEST(LinemacTest, Names) {
    // Stopping below 127 keeps the counter in range where char is signed; with "<= 127" the loop
    // could not end there.
    for (char c = 0; c < 127; ++c) {
        bool name = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        EXPECT_EQ(lm_is_macro_name(c), name) << int(c);
    }
    EXPECT_EQ(chin('0'), 0);
    EXPECT_EQ(chin('9'), 9);
    EXPECT_EQ(chin('A'), 10);
    EXPECT_EQ(chin('Z'), 35);
    EXPECT_ASSERTION(chin('a'), "linemac.chin: Argument character is not a macro name.");
}

TEST(LinemacTest, Substitution) {
    linemac_t *set = lm_create();
    lm_set(set, 'A', "/data/store");
    lm_set(set, '5', "five");
    EXPECT_STREQ(lm_get(set, 'A'), "/data/store");
    EXPECT_STREQ(lm_get(set, 'B'), "");
    struct Case {
        const char *line;
        bool failed;
        // Expected text is empty on failure, even for "ok $ no", where valid text comes before the
        // bad sequence.
        const char *text;
    } cases[] = {
        {"$A$/file", false, "/data/store/file"},
        {"$$5", false, "$5"},
        {"x$5y$B.", false, "xfivey."},
        {"$.$]$[", false, "//./"},
        {"plain text", false, "plain text"},
        {"", false, ""},
        {"$a", true, ""},
        {"ok $ no", true, ""},
        {"end$", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Sub result = sub(set, c.line);
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(result.text, c.text);
    }
    rope_t *rope = rope_create("$A$/x");
    EXPECT_FALSE(lm_sub_rope(set, rope));
    EXPECT_STREQ(rope_get_string(rope), "/data/store/x");
    // On failure lm_sub_rope leaves the original line in place, unlike lm_sub, whose output stays
    // empty. The rope is then non-empty, which the assertion below needs.
    rope_set_string(rope, "keep $q");
    EXPECT_TRUE(lm_sub_rope(set, rope));
    EXPECT_STREQ(rope_get_string(rope), "keep $q");
    EXPECT_ASSERTION(lm_sub(set, "x", rope), "lm_sub: Argument rope is not empty.");
    rope_destroy(rope);
    lm_destroy(set);
}

TEST(LinemacTest, CopyAndClear) {
    linemac_t *set = lm_create();
    lm_set(set, 'Z', "zed");
    linemac_t *copy = lm_copy(set);
    lm_set(set, 'Z', "changed");
    EXPECT_STREQ(lm_get(copy, 'Z'), "zed");
    lm_clear(copy);
    EXPECT_STREQ(lm_get(copy, 'Z'), "");
    EXPECT_STREQ(lm_get(set, 'Z'), "changed");
    EXPECT_ASSERTION(lm_set(set, 'z', "x"), "Argument character is not a macro name.");
    EXPECT_ASSERTION(lm_get(set, '$'), "Argument character is not a macro name.");
    lm_destroy(copy);
    lm_destroy(set);
}

TEST(LinemacTest, Check) {
    EXPECT_ASSERTION(lm_check(nullptr), "p_lm==NULL!");
    linemac_t *set = lm_create();
    // One magic number is wrong at a time, which ties each message to its own field. Both are
    // valid again before the set is destroyed.
    set->magic1 = 0;
    EXPECT_ASSERTION(lm_check(set), "Magic1 failed!");
    set->magic1 = LINEMAC_MAGIC1;
    set->magic2 = 0;
    EXPECT_ASSERTION(lm_check(set), "Magic2 failed!");
    set->magic2 = LINEMAC_MAGIC2;
    lm_destroy(set);
}

}  // namespace

}  // namespace linemac_test
