// Filter library start-up, registration checks and the filter option text.
#include "filters/sq_filter_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/errstack.h"
#include "filters/sq_filter_builtin.h"
#include "filters/sq_filter_registrar.h"
#include "filters/sq_filter_tar.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "text/tl_scanner.h"

namespace sq_filter_library_test {

namespace {

// Once per process (ctest runs each test alone, a direct run runs them all).
void errors_ready() {
    // The flag is set even when the error stack was already initialised elsewhere, so it is
    // started at most once however many tests call this.
    static bool ready = false;
    if (!ready && !es_is_initialised())
        es_initialise();
    ready = true;
}

// Starts the library before each test and finalises it afterwards, so every test gets a registrar
// holding just the built-in filters and may not start it again itself.
class FilterLibraryTest : public testing::Test {
protected:
    // The error stack comes first because the start-up reports failure through it. If the
    // assertion fails, the test body is skipped but TearDown still runs; finalising a library that
    // is not started is allowed, as the lifecycle test shows.
    void SetUp() override {
        errors_ready();
        errstack_t *error = sq_filter_library_initialise();
        ASSERT_EQ(error, nullptr);
    }
    void TearDown() override { sq_filter_library_finalise(); }

    // The error text of parsing `text`, or "" on success (then `mask` holds the result).
    static std::string parse(const char *text, uint64_t *mask = nullptr) {
        // Receives the result when the caller wants only the message, so the parser is always
        // given a real destination.
        uint64_t scratch = 0;
        errstack_t *error = sq_filter_options_parse(text, mask != nullptr ? mask : &scratch);
        if (error == nullptr)
            return "";
        EXPECT_EQ(es_get_code(error), -1);
        // The text is copied into a string before the error is destroyed, so the returned message
        // does not depend on the error's lifetime.
        std::string message = es_text(error, 3);
        es_destroy(error);
        return message;
    }

    // Returns the option text for a mask, copied out of the rope before the rope is destroyed.
    static std::string format(uint64_t mask) {
        rope_t *text = rope_create(nullptr);
        sq_filter_options_format(mask, text);
        std::string result = rope_get_string(text);
        rope_destroy(text);
        return result;
    }
};

}  // namespace

TEST_F(FilterLibraryTest, RegistersTheBuiltInTableInOrderWithScanners) {
    ASSERT_TRUE(sq_filter_library_started());
    const uwide count = sq_filter_builtin_count();
    EXPECT_EQ(count, 14u);
    ASSERT_EQ(sq_filter_registrar_count(), count);
    // The index ties three things together: registration order follows the built-in table, the
    // type id agrees with the reference list, and each filter has its own scanner.
    for (uwide i = 0; i < count; ++i) {
        const sq_filter_registration *registration = sq_filter_registrar_get(i);
        EXPECT_STREQ(registration->name, sq_filter_builtin_table()[i].name);
        EXPECT_EQ(sq_filter_reference_type(registration->name), int{registration->type_id});
        EXPECT_NE(sq_filter_registration_scanner(i), nullptr);
    }
    EXPECT_STREQ(sq_filter_registrar_get(0)->name, "tar");
    // Type 20 is registered as "cpio_newc", so finding it by the upper-case name shows that this
    // lookup ignores case, in contrast to the exact name test below.
    EXPECT_EQ(sq_filter_registrar_find_type(20), sq_filter_registrar_find_name("CPIO_NEWC"));
    EXPECT_EQ(sq_filter_registrar_find_type(99), nullptr);
    EXPECT_TRUE(sq_filter_registrar_name_registered("tar"));
    EXPECT_FALSE(sq_filter_registrar_name_registered("TAR"));  // exact bytes here
    // A magic counts as taken when it is a prefix of a registered one or the other way round:
    // "usta" and "ustarX" both collide with "ustar". A length of 0 collides with nothing.
    EXPECT_TRUE(sq_filter_registrar_magic_registered(reinterpret_cast<const uint8_t *>("usta"), 4));
    EXPECT_TRUE(sq_filter_registrar_magic_registered(reinterpret_cast<const uint8_t *>("ustarX"), 6));
    EXPECT_FALSE(sq_filter_registrar_magic_registered(reinterpret_cast<const uint8_t *>("ustar"), 0));

    // The global scanner finds tar's magic and maps it back to tar.
    ASSERT_NE(sq_filter_global_scanner(), nullptr);
    uint8_t text[] = "....ustar....";
    // The terminating zero of the literal is left out of the block. Four dots precede the magic,
    // hence the match at position 4, and its needle leads back to registration 0, which is tar.
    block_t haystack{text, sizeof text - 1};
    tl_scanner_match_t match{};
    ASSERT_TRUE(tl_scanner_find_one(sq_filter_global_scanner(), &haystack, haystack.length, 0, &match));
    EXPECT_EQ(match.position, 4u);
    EXPECT_EQ(sq_filter_needle_registration(match.needle), 0u);

    EXPECT_STREQ(sq_filter_type_name(1), "unfiltered");
    EXPECT_STREQ(sq_filter_type_name(10), "tar");
    EXPECT_STREQ(sq_filter_type_name(3), "unknown");
    EXPECT_GE(sq_filter_largest_header_size(), 2048u);
}

TEST_F(FilterLibraryTest, SecondStartAndSecondRegistrarAreAssertions) {
    // The fixture has already started the library, so a second start meets the existing scanner.
    // The registrar guards itself separately, as the next line shows.
    EXPECT_ASSERTION((void)sq_filter_library_initialise(), "Filter scanner non-NULL.");
    EXPECT_ASSERTION(sq_filter_initialise(), "sq_filter_initialise: Registrar non-NULL!");
}

TEST_F(FilterLibraryTest, RegistrationChecks) {
    EXPECT_ASSERTION(sq_filter_registration_check(nullptr), "Filter registration is NULL.");
    sq_filter_registration r;
    memset(&r, 0, sizeof r);
    // Borrows tar's functions to get a complete registration, then replaces the name, type id and
    // magic, since tar itself is already registered and would collide.
    sq_filter_tar_fill(&r);
    sq_filter_set_text(r.name, "mine");
    r.type_id = 60;
    r.magic_length = 3;
    memcpy(r.magic, "zzz", 3);

    struct Case {
        void (*damage)(sq_filter_registration &);
        const char *message;
    };
    // Each row breaks one rule and names the assertion text expected. The memset rows fill the
    // whole array so that no terminator is left. The row with type id 10 keeps the magic "zzz", so
    // the taken id alone brings on the text about magics.
    const Case cases[] = {
        {[](sq_filter_registration &x) { memset(x.name, 'n', sizeof x.name); },
         "Filter registration name exceeds allocated size."},
        {[](sq_filter_registration &x) { x.name[0] = 0; }, "Filter registration name must have at least 1 character."},
        {[](sq_filter_registration &x) { memset(x.version, 'v', sizeof x.version); },
         "Filter registration version information exceeds allocated size."},
        {[](sq_filter_registration &x) { x.create = nullptr; }, "Filter registration create function is NULL."},
        {[](sq_filter_registration &x) { x.destroy = nullptr; }, "Filter registration destroy function is NULL."},
        {[](sq_filter_registration &x) { x.process_header = nullptr; },
         "Filter registration process header function is NULL."},
        {[](sq_filter_registration &x) { x.additional_info = nullptr; },
         "Filter registration additional information function is NULL."},
        {[](sq_filter_registration &x) { x.advance_offsets = nullptr; },
         "Filter registration advance offsets function is NULL."},
        {[](sq_filter_registration &x) { x.get_magic_offset = nullptr; },
         "Filter registration get magic offset function is NULL."},
        {[](sq_filter_registration &x) { sq_filter_set_text(x.name, "tar"); },
         "Filter registration name already registered. Filter registration names must be unique."},
        {[](sq_filter_registration &x) { x.type_id = 10; },
         "Filter registration magic already registered. Filter registration magics must be unique."},
        {[](sq_filter_registration &x) { memcpy(x.magic, "ust", 3); },
         "Filter registration magic already registered. Filter registration magics must be unique."},
        {[](sq_filter_registration &x) { sq_filter_set_text(x.name, "rman64K"); x.type_id = 19; },
         "Filter registration magic already registered."},
    };
    for (const Case &c : cases) {
        // Damages a copy, so one row's fault cannot trigger the assertion expected from the next.
        sq_filter_registration damaged = r;
        c.damage(damaged);
        EXPECT_ASSERTION(sq_filter_registration_check(&damaged), c.message);
    }
    // An unknown name with a free type id is only noted.
    EXPECT_EQ(tl_test::assertion_of([&] { sq_filter_registration_check(&r); }), "");
}

TEST_F(FilterLibraryTest, TypeCheckAgainstTheReferenceList) {
    sq_filter_registration r;
    memset(&r, 0, sizeof r);
    sq_filter_tar_fill(&r);
    // This check compares only name and type id with the reference list, so it passes although tar
    // is already registered.
    EXPECT_TRUE(sq_filter_registration_type_check(&r));
    r.type_id = 11;
    EXPECT_ASSERTION((void)sq_filter_registration_type_check(&r),
                     "Filter tar has registered with incorrect type 11. The known type for this filter is 10");
    // A name missing from the list may not take an id the list reserves for another filter; 22
    // belongs to mtf. Id 63 below is unreserved and therefore accepted.
    sq_filter_set_text(r.name, "newfilter");
    r.type_id = 22;
    EXPECT_ASSERTION((void)sq_filter_registration_type_check(&r),
                     "Filter newfilter has registered with incorrect type 22. This type is reserved for the mtf filter");
    r.type_id = 63;
    EXPECT_TRUE(sq_filter_registration_type_check(&r));
    EXPECT_TRUE(sq_filter_reference_list_verify());
    EXPECT_EQ(sq_filter_reference_type("luminex"), 26);
    EXPECT_EQ(sq_filter_reference_type("Luminex"), -1);
    // Names that are not selectable cannot be disabled by name in the option text, so "playback"
    // is reported there as unknown.
    EXPECT_FALSE(sq_filter_selectable("playback"));
    EXPECT_FALSE(sq_filter_selectable("None"));
    EXPECT_TRUE(sq_filter_selectable("tar"));
}

TEST_F(FilterLibraryTest, OptionTextDisablesExactlyTheNamedFilters) {
    uint64_t mask = 0;
    EXPECT_EQ(parse("tar, cpio_newc", &mask), "");
    // A set bit means the filter stays enabled, and the bit number is the type id. Clearing bit 10
    // for tar and bit 20 for cpio_newc gives 0xFFFFFFFFFFEFFBFF.
    EXPECT_EQ(mask, ~(uint64_t{1} << 10 | uint64_t{1} << 20));
    EXPECT_EQ(format(mask), "tar, cpio_newc");
    EXPECT_EQ(parse("  TAR ,Cpio_Newc  ", &mask), "");
    EXPECT_EQ(mask, ~(uint64_t{1} << 10 | uint64_t{1} << 20));
    EXPECT_EQ(parse("cpio_newc,tar", &mask), "");
    EXPECT_EQ(format(mask), "tar, cpio_newc");  // registration order
    // Each parse replaces the whole mask: bit 20, cleared by the call before, is set again here.
    EXPECT_EQ(parse("tar", &mask), "");
    EXPECT_EQ(mask, ~(uint64_t{1} << 10));

    EXPECT_EQ(parse("None", &mask), "");
    EXPECT_EQ(mask, ~uint64_t{0});
    EXPECT_EQ(parse("nONe", &mask), "");
    EXPECT_EQ(mask, ~uint64_t{0});
    EXPECT_EQ(format(~uint64_t{0}), "None");
    EXPECT_EQ(parse("", &mask), "");
    EXPECT_EQ(mask, ~uint64_t{0});

    // "All" clears the bit of every registered filter, and the formatter then gives back the
    // single word instead of fourteen names.
    EXPECT_EQ(parse("all", &mask), "");
    EXPECT_EQ(format(mask), "All");
    for (uwide i = 0; i < sq_filter_registrar_count(); ++i)
        EXPECT_FALSE(sq_filter_mask_test(mask, sq_filter_registrar_get(i)->type_id)) << i;
    // Bits of filters that are not selectable stay set.
    EXPECT_TRUE(sq_filter_mask_test(mask, 5));
}

TEST_F(FilterLibraryTest, OptionTextErrors) {
    struct Case {
        const char *text;
        const char *message;
    };
    // An empty entry is reported differently by place: before a comma it is an unknown option,
    // after the last comma a missing one. Messages use the registered spelling, so "TAR" is
    // reported as "tar".
    const Case cases[] = {
        {"tar,,cpio_newc", "Unknown ISV Filter option \"\"."},
        {",tar", "Unknown ISV Filter option \"\"."},
        {"tar,", "Missing ISV Filter option after ','."},
        {"tar cpio_newc", "Missing ',' delimiter."},
        {"tar, TAR", "Filter \"tar\" exists more than once in the options list."},
        {"tar, All", "\"All\" can only be used as a single option."},
        {"All,tar", "\"All\" can only be used as a single option."},
        {"none, tar", "\"None\" can only be used as a single option."},
        {"tar, zip", "Unknown ISV Filter option \"zip\"."},
        {"playback", "Unknown ISV Filter option \"playback\"."},
    };
    for (const Case &c : cases) {
        // An arbitrary starting value that must survive each failed parse, so a caller's earlier
        // setting is not lost to a bad option text.
        uint64_t mask = 12345;
        EXPECT_EQ(parse(c.text, &mask), c.message) << c.text;
        EXPECT_EQ(mask, 12345u) << c.text;
    }
}

// Uses no fixture, because the fixture would have started the library already; the error stack
// therefore has to be readied here.
TEST(FilterLibraryLifecycle, FinaliseWithoutStartAndRestart) {
    errors_ready();
    sq_filter_library_finalise();  // nothing to do
    EXPECT_FALSE(sq_filter_library_started());
    // The second round shows that finalising leaves nothing behind: a leftover scanner or
    // registrar would make the next start assert.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(sq_filter_library_initialise(), nullptr);
        EXPECT_EQ(sq_filter_registrar_count(), sq_filter_builtin_count());
        sq_filter_library_finalise();
        EXPECT_FALSE(sq_filter_registrar_exists());
        EXPECT_EQ(sq_filter_global_scanner(), nullptr);
    }
    // Description and version can be read while the library is not started.
    EXPECT_STREQ(sq_filter_library_description(), "DSTX filter DLL <unknown version>");
    EXPECT_STREQ(sq_filter_library_version(), "<unknown version>");
}

}  // namespace sq_filter_library_test
