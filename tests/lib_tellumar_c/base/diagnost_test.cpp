/*
 * Tests diagnostic counters kept as a tuple of eight 64-bit numbers. Two writers turn a tuple into
 * text: dg_tup into a compact form that dg_parse reads back, and dg_str into an English sentence.
 * The remaining tests cover totals, the worst level reached and arithmetic on heap tuples. The
 * last three counters are the user's: they appear in the compact text but count for nothing in the
 * sentence, the sum or the worst level.
 */
#include "base/diagnost.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"

namespace diagnost_test {

namespace {

// Arguments follow the field order of dg_tuple_t, which is also the letter order W, E, S, F, A, X,
// Y, Z of the compact text; the expected values rely on both agreeing.
dg_tuple_t tuple(uint64_t w, uint64_t e, uint64_t s = 0, uint64_t f = 0, uint64_t a = 0, uint64_t x = 0,
                 uint64_t y = 0, uint64_t z = 0) {
    return {w, e, s, f, a, x, y, z};
}

std::string tup(const dg_tuple_t &t) {
    char buffer[DG_TUP_SIZE];
    dg_tup(&t, buffer);
    return buffer;
}

std::string str(const dg_tuple_t &t) {
    char buffer[DG_STR_SIZE];
    dg_str(&t, buffer);
    return buffer;
}

}  // namespace

TEST(Diagnost, CompactTextListsNonZeroCountersInLetterOrder) {
    EXPECT_EQ(tup(tuple(1, 2)), "(W1,E2)");
    EXPECT_EQ(tup(tuple(0, 0)), "()");
    EXPECT_EQ(tup(tuple(0, 0, 0, 0, 0, 0, 0, 7)), "(Z7)");
    EXPECT_EQ(tup(tuple(1, 2, 3, 4, 5, 6, 7, 8)), "(W1,E2,S3,F4,A5,X6,Y7,Z8)");
    const uint64_t max = 4294967295u;
    // The longest compact text: eight letters with ten digits each, seven commas and two brackets
    // make 97 characters, so DG_TUP_SIZE must be at least 98.
    EXPECT_EQ(tup(tuple(max, max, max, max, max, max, max, max)),
              "(W4294967295,E4294967295,S4294967295,F4294967295,A4294967295,X4294967295,Y4294967295,Z4294967295)");
}

TEST(Diagnost, CompactTextRefusesCountersAbove32Bits) {
    const char *messages[] = {"dg_tup: war.", "dg_tup: err.",  "dg_tup: sev.",  "dg_tup: fat.",
                              "dg_tup: ass.", "dg_tup: usr1.", "dg_tup: usr2.", "dg_tup: usr3."};
    // Each pass sets one counter to 2^32, one more than the compact text allows. The index picks
    // the message too, so messages must keep the tuple order.
    for (int i = 0; i < 8; ++i) {
        dg_tuple_t t = tuple(0, 0);
        (&t.warnings)[i] = 4294967296u;
        EXPECT_ASSERTION(tup(t), messages[i]);
    }
}

TEST(Diagnost, ParseAcceptsOnlyTheCompactText) {
    struct Case {
        const char *text;
        bool ok;
        dg_tuple_t value;
    };
    const Case cases[] = {
        {"(W1,E2)", true, tuple(1, 2)},
        {"()", true, tuple(0, 0)},
        {"(A5)", true, tuple(0, 0, 0, 0, 5)},
        {"(W1,E2,S3,F4,A5,X6,Y7,Z8)", true, tuple(1, 2, 3, 4, 5, 6, 7, 8)},
        {"(Z4294967295)", true, tuple(0, 0, 0, 0, 0, 0, 0, 4294967295u)},
        {"(E2,W1)", false, {}},
        {"(W0)", false, {}},
        {"(W01)", false, {}},
        {"(W1,)", false, {}},
        {"(W1)x", false, {}},
        {"(W1,W2)", false, {}},
        {"(W4294967296)", false, {}},
        {"(W99999999999999999999999)", false, {}},
        {"(W)", false, {}},
        {"(w1)", false, {}},
        {"(Q1)", false, {}},
        {"( W1)", false, {}},
        {"(W1 )", false, {}},
        {"(W1", false, {}},
        {"(", false, {}},
        {")", false, {}},
        {"", false, {}},
        {"()x", false, {}},
        {"(,)", false, {}},
        {nullptr, false, {}},
    };
    for (const Case &c : cases) {
        // Nines beforehand show that dg_parse writes its result on refusal too: bad text must
        // leave zeros, neither the old values nor a half-read tuple.
        dg_tuple_t t = tuple(9, 9, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(dg_parse(&t, c.text), c.ok) << (c.text != nullptr ? c.text : "(null)");
        EXPECT_TRUE(dg_equal(&t, &c.value)) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(Diagnost, SentenceNamesTheMostSevereFirst) {
    struct Case {
        dg_tuple_t value;
        const char *text;
    };
    // The first count named decides between "was" and "were": 1 assertion error and 5 warnings
    // give "There was". The last two parts are joined by "and", earlier ones by commas.
    const Case cases[] = {
        {tuple(0, 0), "SUCCESS: No diagnostics."},
        {tuple(0, 0, 0, 0, 0, 3, 4, 5), "SUCCESS: No diagnostics."},
        {tuple(5, 0, 0, 0, 1), "There was 1 Assertion error and 5 Warnings."},
        {tuple(0, 0, 1, 2), "There were 2 Fatal errors and 1 Severe error."},
        {tuple(3, 0, 0, 1, 2), "There were 2 Assertion errors, 1 Fatal error and 3 Warnings."},
        {tuple(1, 0), "There was 1 Warning."},
        {tuple(2, 0), "There were 2 Warnings."},
        {tuple(0, 1), "There was 1 Error."},
        {tuple(1, 1, 1, 1, 1), "There was 1 Assertion error, 1 Fatal error, 1 Severe error, 1 Error and 1 Warning."},
        {tuple(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX),
         "There were 18446744073709551615 Assertion errors, 18446744073709551615 Fatal errors, 18446744073709551615 "
         "Severe errors, 18446744073709551615 Errors and 18446744073709551615 Warnings."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str(c.value), c.text);
}

TEST(Diagnost, SumAndWorstIgnoreTheUserCounters) {
    struct Case {
        dg_tuple_t value;
        uint64_t sum;
        uint32_t worst;
    };
    // Worst is 0 for none, then 1 for warnings up to 5 for assertion errors, whatever the counts:
    // one warning and one fatal error sum to 2 but rate 4.
    const Case cases[] = {
        {tuple(0, 0, 0, 0, 0, 7, 7, 7), 0, 0}, {tuple(2, 0), 2, 1},          {tuple(2, 3), 5, 2},
        {tuple(0, 0, 1), 1, 3},                {tuple(1, 0, 0, 1), 2, 4},    {tuple(1, 1, 1, 1, 1, 1), 5, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dg_sum(&c.value), c.sum);
        EXPECT_EQ(dg_worst(&c.value), c.worst);
    }
}

TEST(Diagnost, HeapTupleArithmetic) {
    dg_tuple_t *a = dg_create();
    dg_tuple_t *b = dg_create();
    const dg_tuple_t zero = tuple(0, 0);
    EXPECT_TRUE(dg_equal(a, &zero));
    const dg_tuple_t one = tuple(1, 2, 3, 4, 5, 6, 7, 8);
    dg_copy(a, &one);
    EXPECT_TRUE(dg_equal(a, &one));
    // dg_add accumulates into its first argument, so adding a twice to the zeroed b must give
    // exactly double.
    dg_add(b, a);
    dg_add(b, a);
    const dg_tuple_t two = tuple(2, 4, 6, 8, 10, 12, 14, 16);
    EXPECT_TRUE(dg_equal(b, &two));
    EXPECT_FALSE(dg_equal(a, b));
    dg_clear(b);
    EXPECT_TRUE(dg_equal(b, &zero));
    dg_destroy(a);
    dg_destroy(b);
    dg_destroy(nullptr);
}

}  // namespace diagnost_test
