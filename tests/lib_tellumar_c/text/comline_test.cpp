/*
 * Exercises the command line parser: argument text goes into a parameter set of 36 slots, named
 * 0-9 and A-Z, each with a sign (on, off or neutral) and a text value. Most tests parse a string,
 * compare the returned report, then read back signs and values and confirm that the other slots
 * are untouched. Several tests reuse one set for many parses, which also shows that a parse starts
 * by discarding earlier results. The remaining tests cover writing a set back to text, copying,
 * defaults and the assertions raised on misuse.
 */
#include "text/comline.h"

#include <gtest/gtest.h>

#include <string>

#include "../containers/report_match.h"
#include "text/rope.h"

namespace comline_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

// The position in this string is the parameter's index: '0' is 0, 'A' is 10 and 'Z' is 35. The
// loops below stop at the terminating zero.
constexpr const char NAMES[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Parses `args`; returns the report ("" on success).
std::string parse(comline_t *cl, const char *args, bool system_command_line = false, int32_t mode = 7,
                  void *context = nullptr) {
    // A null report means success; otherwise the caller owns the rope, so its text is copied out
    // before it is destroyed.
    rope_t *report = cl_par(cl, args, mode, context, system_command_line);
    if (report == nullptr)
        return "";
    std::string text(rope_get_string(report), rope_get_length(report));
    rope_destroy(report);
    return text;
}

// Every parameter except those named in `except` is neutral and empty.
testing::AssertionResult others_unset(const comline_t *cl, const std::string &except) {
    for (const char *name = NAMES; *name != '\0'; ++name) {
        if (except.find(*name) != std::string::npos)
            continue;
        // Both halves are tested because a parameter can have a value with a neutral sign, or a
        // sign with no value.
        if (cl_g_b(cl, *name) != CL_NEUTRAL || !cl_v_empty(cl, *name))
            return testing::AssertionFailure() << "parameter " << *name << " is set";
    }
    return testing::AssertionSuccess();
}

// Consumes the rope: it is destroyed here, so a call can be passed in directly and the argument
// must not be used again.
std::string take(rope_t *rope) {
    std::string text(rope_get_string(rope), rope_get_length(rope));
    rope_destroy(rope);
    return text;
}

}  // namespace

TEST(ComlineTest, NodeArgumentGivesTheWholeTextAsValue) {
    comline_t *cl = cl_create();
    int context = 0;
    // One character after the sign is the name, and the value runs to the next space. The colon,
    // the slash and the quote inside it are therefore plain text.
    EXPECT_EQ(parse(cl, "+Nhost.example.com:5000/store\"x", false, 42, &context), "");
    EXPECT_EQ(cl_g_b(cl, 'N'), CL_ON);
    EXPECT_STREQ(cl_g_v(cl, 'N'), "host.example.com:5000/store\"x");
    EXPECT_TRUE(cl_is(cl, 'N'));
    EXPECT_TRUE(others_unset(cl, "N"));
    EXPECT_EQ(cl_g_mode(cl), 42);
    EXPECT_EQ(cl_g_context(cl), &context);
    cl_destroy(cl);
}

TEST(ComlineTest, SignsQuotesAndBareWords) {
    comline_t *cl = cl_create();
    // Quotes around a whole argument keep its inner space and are dropped, and the sign is still
    // recognised behind the opening quote. A word without a sign goes to the first digit slot with
    // a neutral sign.
    EXPECT_EQ(parse(cl, "  +X \"+Ytwo words\"   bare  "), "");
    EXPECT_EQ(cl_g_b(cl, 'X'), CL_ON);
    EXPECT_TRUE(cl_v_empty(cl, 'X'));
    EXPECT_EQ(cl_g_b(cl, 'Y'), CL_ON);
    EXPECT_STREQ(cl_g_v(cl, 'Y'), "two words");
    EXPECT_EQ(cl_g_b(cl, '0'), CL_NEUTRAL);
    EXPECT_STREQ(cl_g_v(cl, '0'), "bare");
    EXPECT_TRUE(others_unset(cl, "XY0"));

    // `=` sets a value and leaves the sign neutral. The three bare words fill slots 0, 1 and 2,
    // counting from 0 again in this new parse.
    EXPECT_EQ(parse(cl, "-V =Fname +q ab\"c \"\" \"quoted word\""), "");
    EXPECT_EQ(cl_g_b(cl, 'V'), CL_OFF);
    EXPECT_FALSE(cl_is(cl, 'V'));
    EXPECT_TRUE(cl_v_empty(cl, 'V'));
    EXPECT_EQ(cl_g_b(cl, 'F'), CL_NEUTRAL);
    EXPECT_STREQ(cl_g_v(cl, 'F'), "name");
    EXPECT_EQ(cl_g_b(cl, 'Q'), CL_ON);  // lower case names the upper-case parameter
    EXPECT_STREQ(cl_g_v(cl, '0'), "ab\"c");  // a quote inside a word is ordinary
    EXPECT_TRUE(cl_v_empty(cl, '1'));        // the empty quoted word takes slot 1
    EXPECT_STREQ(cl_g_v(cl, '2'), "quoted word");
    EXPECT_TRUE(others_unset(cl, "VFQ012"));  // the earlier parse left nothing behind

    // Later arguments override; an empty value keeps the earlier one.
    EXPECT_EQ(parse(cl, "+Xfoo -X =Ybar +Ybaz =5five"), "");
    // `-X` changes the sign set by `+Xfoo` but brings no value, so "foo" remains. For Y, the later
    // argument supplies both sign and value.
    EXPECT_EQ(cl_g_b(cl, 'X'), CL_OFF);
    EXPECT_STREQ(cl_g_v(cl, 'X'), "foo");
    EXPECT_EQ(cl_g_b(cl, 'Y'), CL_ON);
    EXPECT_STREQ(cl_g_v(cl, 'Y'), "baz");
    EXPECT_STREQ(cl_g_v(cl, '5'), "five");

    // A dash in the name position makes the parser pass over the whole argument without a report,
    // whatever the sign before it.
    EXPECT_EQ(parse(cl, "--ignored +-also =-too +A"), "");
    EXPECT_TRUE(others_unset(cl, "A"));
    EXPECT_EQ(parse(cl, ""), "");
    EXPECT_TRUE(others_unset(cl, ""));
    EXPECT_EQ(parse(cl, "    "), "");
    cl_destroy(cl);
}

TEST(ComlineTest, TenBareWordsFillTheDigitsAndAnEleventhFails) {
    comline_t *cl = cl_create();
    EXPECT_EQ(parse(cl, "a b c d e f g h i j"), "");
    // Bare words land in slots in the order given, `a` in '0' up to `j` in '9'.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(std::string(cl_g_v(cl, cl_itc(i))), std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(cl_g_b(cl, cl_itc(i)), CL_NEUTRAL);
    }
    // The ten letters and their spaces take 20 columns, so the caret under `kk` follows 20 blanks.
    EXPECT_EQ(parse(cl, "a b c d e f g h i j kk"),
              "a b c d e f g h i j kk\n"
              "                    ^\n"
              "Too many unnamed arguments (max is 10).\n");
    // The ten words that did fit are cleared as well.
    EXPECT_TRUE(others_unset(cl, ""));
    // Named arguments do not use up the slots.
    EXPECT_EQ(parse(cl, "a b c d e f g h i +Xx j"), "");
    // `j` is the eleventh argument but the tenth bare word, so it still gets the last slot.
    EXPECT_STREQ(cl_g_v(cl, '9'), "j");
    cl_destroy(cl);
}

TEST(ComlineTest, ReportsPutACaretUnderEachFailingPosition) {
    struct Case {
        const char *args;
        bool system_command_line;
        const char *report;
    };
    // A caret marks the offending character, or the column just past the end when something is
    // missing: `+A "abc` has 7 characters, so its caret follows 7 blanks. Non-printable characters
    // are shown as `?` and share one caret line, with the message in the plural for two. Other
    // errors get a caret line and message each, in order of position, as the last case shows.
    const Case cases[] = {
        {"+A \"abc", false, "+A \"abc\n       ^\nMissing closing double quote.\n"},
        {"\"+Y a\"b", false, "\"+Y a\"b\n      ^\nArguments must be separated by one or more spaces.\n"},
        {"+! x", false, "+! x\n ^\nArgument name character expected.\n"},
        {"x +", false, "x +\n   ^\nArgument name character expected.\n"},
        {"\"=.v\"", false, "\"=.v\"\n  ^\nArgument name character expected.\n"},
        {"+0a +9", true, "+0a +9\n     ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
        {"a\tb", false, "a?b\n ^\nNon-printable character in command line.\n"},
        {"\tab\t c", false, "?ab? c\n^  ^\nNon-printable characters in command line.\n"},
        {"+X\x7F", false, "+X?\n  ^\nNon-printable character in command line.\n"},
        {"-! \"+Ya\"z \"open", false,
         "-! \"+Ya\"z \"open\n"
         " ^\nArgument name character expected.\n"
         "        ^\nArguments must be separated by one or more spaces.\n"
         "               ^\nMissing closing double quote.\n"},
    };
    comline_t *cl = cl_create();
    // Sharing one set across the cases is fine because a failed parse leaves it empty.
    for (const Case &c : cases) {
        EXPECT_EQ(parse(cl, c.args, c.system_command_line), c.report) << c.args;
        EXPECT_TRUE(others_unset(cl, "")) << c.args;
    }
    cl_destroy(cl);
}

TEST(ComlineTest, SystemCommandLineShiftsDigitNames) {
    comline_t *cl = cl_create();
    // With the flag set, a digit name is stored one slot higher: `+0` goes to '1' and `-8` to '9'.
    // A 9 would have no slot left, which is why the table above expects it to be rejected.
    EXPECT_EQ(parse(cl, "+0one -8nine", true), "");
    EXPECT_EQ(cl_g_b(cl, '1'), CL_ON);
    EXPECT_STREQ(cl_g_v(cl, '1'), "one");
    EXPECT_EQ(cl_g_b(cl, '9'), CL_OFF);
    EXPECT_STREQ(cl_g_v(cl, '9'), "nine");
    EXPECT_TRUE(others_unset(cl, "19"));
    EXPECT_EQ(parse(cl, "+0one +9"), "");  // without the flag digits name themselves
    EXPECT_EQ(cl_g_b(cl, '0'), CL_ON);
    EXPECT_EQ(cl_g_b(cl, '9'), CL_ON);
    cl_destroy(cl);
}

TEST(ComlineTest, AFailedParseLeavesEveryParameterNeutral) {
    comline_t *cl = cl_create();
    int context = 0;
    // Set before the parse to show that a failure also wipes parameters the failing text does not
    // mention.
    cl_s_bv(cl, 'Z', CL_ON, "before");
    // The arguments themselves are well formed; the tab at the end is what makes this fail.
    std::string report = parse(cl, "+Aval -B word \"+C x\" \t", false, 5, &context);
    EXPECT_NE(report, "");
    EXPECT_TRUE(others_unset(cl, ""));
    // Mode and context are reset too, not left at the 5 and `&context` passed in.
    EXPECT_EQ(cl_g_mode(cl), 0);
    EXPECT_EQ(cl_g_context(cl), nullptr);
    // Errors found late in the scan clear what was parsed before them as well.
    EXPECT_NE(parse(cl, "+Aval -B word \"unclosed", false, 5, &context), "");
    EXPECT_TRUE(others_unset(cl, ""));
    EXPECT_EQ(cl_g_mode(cl), 0);
    cl_destroy(cl);
}

TEST(ComlineTest, UnparseParsesBackToTheSameParameters) {
    comline_t *cl = cl_create();
    // The values cover the forms the writer has to choose between: with a space, with a quote,
    // with a leading dash, and empty.
    cl_s_v(cl, '0', "first word");
    cl_s_v(cl, '3', "three");
    cl_s_bv(cl, '4', CL_ON, "");
    cl_s_bv(cl, 'A', CL_ON, "has\"quote");
    cl_s_bv(cl, 'B', CL_OFF, "two  blanks ");
    cl_s_b(cl, 'C', CL_ON);
    cl_s_v(cl, 'D', "-dash");
    cl_s_bv(cl, 'Z', CL_OFF, "");
    rope_t *text = rope_create(nullptr);
    cl_unp(cl, text);
    // Digit slots are written by name, because a bare `three` would be read back into slot 0
    // instead of 3. An argument is quoted as a whole when its value has a space; a quote without a
    // space needs nothing. Trailing blanks survive inside the quotes.
    EXPECT_STREQ(rope_get_string(text), "\"=0first word\" =3three +4 +Ahas\"quote \"-Btwo  blanks \" +C =D-dash -Z");
    comline_t *back = cl_create();
    EXPECT_EQ(parse(back, rope_get_string(text)), "");
    // Neutral, empty parameters are compared too, so a stray extra argument in the text would be
    // noticed.
    for (const char *name = NAMES; *name != '\0'; ++name) {
        EXPECT_EQ(cl_g_b(back, *name), cl_g_b(cl, *name)) << *name;
        EXPECT_STREQ(cl_g_v(back, *name), cl_g_v(cl, *name)) << *name;
    }
    rope_destroy(text);
    cl_destroy(back);
    cl_destroy(cl);
}

TEST(ComlineTest, DumpDigitsCopyAndDefaults) {
    comline_t *cl = cl_create();
    // The set's own address serves as the context, a pointer that is easy to recognise in the copy
    // later.
    EXPECT_EQ(parse(cl, "word +Xon -y =Kval", false, 3, cl), "");
    EXPECT_EQ(take(cl_dmp(cl)),
              "--<Start of command line parameters dump>--\n"
              "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n"
              "   =0: \"word\"\n"
              "   =K: \"val\"\n"
              "   +X: \"on\"\n"
              "   -Y: \"\"\n"
              "--<End of command line parameters dump>--\n");
    // An on sign gives the upper-case letter and an off sign the lower-case one. K has a value but
    // a neutral sign and does not appear.
    EXPECT_EQ(take(cl_digits(cl)), "0Xy");

    comline_t *copy = cl_copy(cl);
    // Clearing the source before reading the copy proves that the copy keeps its own signs, values
    // and mode.
    cl_clear(cl);
    EXPECT_TRUE(others_unset(cl, ""));
    EXPECT_EQ(cl_g_mode(cl), 0);
    EXPECT_STREQ(cl_g_v(copy, 'X'), "on");
    EXPECT_EQ(cl_g_b(copy, 'Y'), CL_OFF);
    EXPECT_EQ(cl_g_mode(copy), 3);
    // The context is carried over as a plain pointer, so it still equals `cl`.
    EXPECT_EQ(cl_g_context(copy), cl);

    // Sign and value are defaulted separately, each only where it is unset: K gains the on sign
    // but keeps "val", while M was unset and takes both.
    cl_default(copy, 'X', CL_OFF, "other");  // both already given
    cl_default(copy, 'K', CL_ON, "other");   // only the sign is neutral
    cl_default(copy, 'M', CL_OFF, "m");
    EXPECT_EQ(cl_g_b(copy, 'X'), CL_ON);
    EXPECT_STREQ(cl_g_v(copy, 'X'), "on");
    EXPECT_EQ(cl_g_b(copy, 'K'), CL_ON);
    EXPECT_STREQ(cl_g_v(copy, 'K'), "val");
    EXPECT_EQ(cl_g_b(copy, 'M'), CL_OFF);
    EXPECT_STREQ(cl_g_v(copy, 'M'), "m");
    // The last argument is the answer for a neutral sign, as with Q; X and Y have signs, so it is
    // ignored for them.
    EXPECT_TRUE(cl_ihb(copy, 'X', false));
    EXPECT_FALSE(cl_ihb(copy, 'Y', true));
    EXPECT_TRUE(cl_ihb(copy, 'Q', true));
    EXPECT_FALSE(cl_ihb(copy, 'Q', false));

    EXPECT_STREQ(cl_sign_char(CL_ON), "+");
    EXPECT_STREQ(cl_sign_char(CL_OFF), "-");
    EXPECT_STREQ(cl_sign_char(CL_NEUTRAL), "=");
    // The two conversions are inverses over the whole range.
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        EXPECT_EQ(cl_itc(i), NAMES[i]);
        EXPECT_EQ(cl_cti(NAMES[i]), i);
    }
    cl_destroy(copy);
    cl_destroy(cl);
}

TEST(ComlineTest, MisuseAssertsWithTheModulesMessages) {
    comline_t *cl = cl_create();
    // A struct copy takes the damage, so `cl` stays valid for the other checks and for cl_destroy.
    comline_t broken = *cl;
    rope_t *rope = rope_create("x");
    EXPECT_THAT(report_of([&] { cl_check(nullptr); }), is_report("p_cl==NULL!", "comline"));
    EXPECT_THAT(report_of([&] { cl_g_mode(nullptr); }), is_report("p_cl==NULL!", "comline"));
    EXPECT_THAT(report_of([&] {
                    broken.magic1 = 0;
                    cl_check(&broken);
                }),
                is_report("Magic1 failed!", "comline"));
    EXPECT_THAT(report_of([&] {
                    // Copying again restores magic1, zeroed above; otherwise that check would fire
                    // before the one on magic2.
                    broken = *cl;
                    broken.magic2 = 0;
                    cl_clear(&broken);
                }),
                is_report("Magic2 failed!", "comline"));
    // Lower case is accepted in parsed text but not by this conversion. cl_s_v goes through the
    // same check, hence the same message for '#'.
    EXPECT_THAT(report_of([&] { cl_cti('a'); }), is_report("comline.cl_cti: Bad parameter name argument!", "comline"));
    EXPECT_THAT(report_of([&] { cl_s_v(cl, '#', "x"); }),
                is_report("comline.cl_cti: Bad parameter name argument!", "comline"));
    // Valid indexes run from 0 to 35, so 36 and -1 are the nearest values outside.
    EXPECT_THAT(report_of([&] { cl_itc(36); }), is_report("Argument is out of range.", "comline"));
    EXPECT_THAT(report_of([&] { cl_itc(-1); }), is_report("Argument is out of range.", "comline"));
    // The sign has to be one of the CL_ constants; the character '+' is not accepted for CL_ON.
    EXPECT_THAT(report_of([&] { cl_s_b(cl, 'A', '+'); }), is_report("cl_s_b: Sign argument has bad value.", "comline"));
    // A was never set, and cl_is has no answer for a neutral sign; cl_ihb is the call that takes a
    // default.
    EXPECT_THAT(report_of([&] { cl_is(cl, 'A'); }), is_report("cl_is: Parameter has unspecified value.", "comline"));
    EXPECT_THAT(report_of([&] {
                    broken = *cl;
                    // Index 10 is 'A', the first name after the ten digits.
                    broken.signs[10] = 'x';
                    cl_g_b(&broken, 'A');
                }),
                is_report("cl_g_b: About to return bad value.", "comline"));
    // `rope` still holds the "x" it was created with, and cl_unp demands an empty one.
    EXPECT_THAT(report_of([&] { cl_unp(cl, rope); }), is_report("cl_unp: Argument rope is non-empty.", "comline"));
    EXPECT_THAT(report_of([&] {
                    // Without this the non-empty check would fire again and the value would not be
                    // reached.
                    rope_clear(rope);
                    // The space would require quotes around the argument, and the quote in the
                    // value would then end it early, so such a value has no written form.
                    cl_s_v(cl, 'Q', "a \"b\"");
                    cl_unp(cl, rope);
                }),
                is_report("cl_unp: Parameter string contains both ' ' and '\"'.", "comline"));
    EXPECT_THAT(report_of([&] { errmess(rope, 0, "m"); }), is_report("errmess: Position argument is zero.", "comline"));
    rope_clear(rope);
    // Positions count from 1, so position 3 puts two blanks before the caret, and 0 is refused
    // above.
    errmess(rope, 3, "Message.");
    EXPECT_STREQ(rope_get_string(rope), "  ^\nMessage.\n");
    rope_destroy(rope);
    cl_destroy(cl);
}

}  // namespace comline_test
