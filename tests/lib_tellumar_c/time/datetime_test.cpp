/*
 * Checks the packed date-time value of time/datetime.h: packing, arithmetic, comparison, text
 * forms, parsing and clocks. Expected results come from fixed tables or from std::chrono, reached
 * through peer_seconds and from_peer_seconds, so the library's calendar sums are not checked
 * against themselves. Months count from 0, which makes dt(2021, 2, 5) the 5th of March. The time
 * zone belongs to the whole process, so a test whose result depends on it calls set_zone first.
 * The random tests use fixed seeds, which lets a failure be repeated.
 */
#include "time/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "support/assert_capture.h"

namespace datetime_test {

namespace {

namespace chr = std::chrono;

// Seconds since 1970 of a calendar time, from the C++ calendar (an independent peer).
int64_t peer_seconds(int year, unsigned month0, unsigned day, unsigned h, unsigned m, unsigned s) {
    // chrono months run from 1, hence the + 1. sys_days gives whole days since 1 January 1970, so
    // 2 January 1970 at 00:00:01 becomes 1 * 86400 + 1 = 86401. No zone or daylight-saving rule
    // enters the sum.
    const chr::sys_days date = chr::year_month_day{chr::year{year}, chr::month{month0 + 1}, chr::day{day}};
    return date.time_since_epoch().count() * 86400LL + h * 3600LL + m * 60LL + s;
}

// Only the split into fields relies on the library; the count itself comes from chrono. The value
// must be a valid one, since DATETIME_NONE stands for no calendar date.
int64_t peer_seconds(datetime_t v) {
    struct tm tm;
    datetime_unpack(v, &tm);
    // tm_year counts from 1900, so 2021 arrives as 121, while tm_mon already counts from 0 as the
    // other overload expects.
    return peer_seconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon), static_cast<unsigned>(tm.tm_mday),
                        static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                        static_cast<unsigned>(tm.tm_sec));
}

// Inverse of peer_seconds. A count outside 1970-2033 yields a year that datetime_pack refuses, so
// the result is then DATETIME_NONE.
datetime_t from_peer_seconds(int64_t seconds) {
    // Integer division rounds toward zero, so a negative count is shifted first to round down: -1
    // gives (-1 - 86399) / 86400 = -1, the last day of 1969, and rest stays within 0 to 86399.
    const chr::sys_days days{chr::days{seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400}};
    const int64_t rest = seconds - days.time_since_epoch().count() * 86400LL;
    const chr::year_month_day ymd{days};
    return datetime_pack(static_cast<uint32_t>(static_cast<int>(ymd.year())),
                         static_cast<unsigned>(ymd.month()) - 1, static_cast<unsigned>(ymd.day()),
                         static_cast<uint32_t>(rest / 3600), static_cast<uint32_t>(rest % 3600 / 60),
                         static_cast<uint32_t>(rest % 60));
}

// A uniformly drawn valid value of 1970-2033.
datetime_t random_value(std::mt19937 &gen) {
    const int64_t first = peer_seconds(1970, 0, 1, 0, 0, 0);
    const int64_t last = peer_seconds(2033, 11, 31, 23, 59, 59);
    // The distribution includes both ends, 0 and 2019686399, so the first and the last second of
    // the range can be drawn too.
    return from_peer_seconds(std::uniform_int_distribution<int64_t>(first, last)(gen));
}

// Changes TZ for the whole process and leaves it changed, so later tests inherit the zone. The 1
// overwrites a value already present, and tzset makes the C library read the variable again.
void set_zone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Also takes DATETIME_NONE, which datetime_format writes as "<non-date>", so tests can compare and
// print refused results like any other.
std::string format(datetime_t v) {
    char buffer[DATETIME_TEXT_SIZE];
    datetime_format(v, buffer);
    return buffer;
}

// Refuses nothing itself: an impossible date such as dt(2021, 1, 30), 30 February, comes back as
// DATETIME_NONE, and one test below uses that on purpose.
datetime_t dt(uint32_t y, uint32_t mon0, uint32_t d, uint32_t h = 0, uint32_t m = 0, uint32_t s = 0) {
    return datetime_pack(y, mon0, d, h, m, s);
}

}  // namespace

TEST(Datetime, PackRefusesEveryFieldOutOfRange) {
    struct Case {
        uint32_t y, mon, d, h, m, s;
        bool valid;
    };
    // Each limit is tried on both sides where it can be: 2033 and 2034, 1970 and 1969, 29 February
    // in 2024 and 2021. The year 2000 is divisible by 400 and so is a leap year. Month 12 is
    // refused because December is 11.
    const Case cases[] = {
        {2033, 11, 31, 23, 59, 59, true}, {1970, 0, 1, 0, 0, 0, true},   {2024, 1, 29, 0, 0, 0, true},
        {2034, 0, 1, 0, 0, 0, false},     {1969, 11, 31, 0, 0, 0, false}, {2021, 1, 29, 0, 0, 0, false},
        {2000, 1, 29, 0, 0, 0, true},     {2021, 3, 31, 0, 0, 0, false},  {2021, 12, 1, 0, 0, 0, false},
        {2021, 0, 0, 0, 0, 0, false},     {2021, 0, 32, 0, 0, 0, false},  {2021, 0, 1, 24, 0, 0, false},
        {2021, 0, 1, 0, 60, 0, false},    {2021, 0, 1, 0, 0, 60, false},  {2021, 10, 30, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        const datetime_t v = datetime_pack(c.y, c.mon, c.d, c.h, c.m, c.s);
        EXPECT_EQ(v != DATETIME_NONE, c.valid) << c.y << "-" << c.mon << "-" << c.d;
        // A refused value has no fields to read back, so the round trip through datetime_unpack is
        // checked for the valid rows alone.
        if (!c.valid)
            continue;
        EXPECT_TRUE(datetime_is_valid(v));
        struct tm tm;
        datetime_unpack(v, &tm);
        EXPECT_EQ(tm.tm_year + 1900, static_cast<int>(c.y));
        EXPECT_EQ(tm.tm_mon, static_cast<int>(c.mon));
        EXPECT_EQ(tm.tm_mday, static_cast<int>(c.d));
        EXPECT_EQ(tm.tm_hour, static_cast<int>(c.h));
        EXPECT_EQ(tm.tm_min, static_cast<int>(c.m));
        EXPECT_EQ(tm.tm_sec, static_cast<int>(c.s));
        // The flag says standard time. The daylight-saving test for datetime_difference below
        // depends on the same convention.
        EXPECT_EQ(tm.tm_isdst, 0);
    }
}

TEST(Datetime, LargestValueIsTheEndOf2033AndNothingPassesIt) {
    const datetime_t last = dt(2033, 11, 31, 23, 59, 59);
    // The fields fit together from the top bit down: (2033 - 1970) << 26, 11 << 22, 31 << 17, 23
    // << 12, 59 << 6 and 59 add up to 0xFEFF7EFB. A change in the layout shows up here first.
    EXPECT_EQ(last, 0xFEFF7EFBu);
    // One second beyond either end gives DATETIME_NONE instead of wrapping round to the other end.
    EXPECT_EQ(datetime_add(last, 0, 0, 0, 1), DATETIME_NONE);
    EXPECT_EQ(datetime_add(dt(1970, 0, 1), 0, 0, 0, -1), DATETIME_NONE);
    EXPECT_FALSE(datetime_is_valid(DATETIME_NONE));
    // DATETIME_ANY is the wildcard that "*" parses to, not a point in time, so it must fail the
    // validity check as well.
    EXPECT_FALSE(datetime_is_valid(DATETIME_ANY));
}

// Larger units sit in higher bits, so comparing two packed values as plain integers orders them by
// time. Code that compares with < depends on this.
TEST(Datetime, ValidValuesCompareInTimeOrder) {
    std::mt19937 gen(7);
    for (int i = 0; i < 2000; ++i) {
        const datetime_t a = random_value(gen);
        const datetime_t b = random_value(gen);
        EXPECT_EQ(a < b, peer_seconds(a) < peer_seconds(b)) << format(a) << " " << format(b);
    }
}

TEST(Datetime, AddCarriesAndBorrowsAcrossMonthsAndYears) {
    struct Case {
        datetime_t from;
        int32_t d, h, m, s;
        datetime_t to;
    };
    // The offsets are signed and add up before the carry: 90 minutes and -30 seconds make 5370
    // seconds, which is 01:29:30. The rows with INT32_MAX and INT32_MIN need a sum wider than 32
    // bits; a wrapped sum could land on a believable date instead of DATETIME_NONE.
    const Case cases[] = {
        {dt(2024, 2, 1), -1, 0, 0, 0, dt(2024, 1, 29)},
        {dt(2023, 2, 1), -1, 0, 0, 0, dt(2023, 1, 28)},
        {dt(2021, 11, 31, 23, 59, 59), 0, 0, 0, 1, dt(2022, 0, 1)},
        {dt(2022, 0, 1), 0, 0, 0, -1, dt(2021, 11, 31, 23, 59, 59)},
        {dt(2021, 0, 1, 10), 0, -11, 0, 0, dt(2020, 11, 31, 23)},
        {dt(2021, 0, 1), 0, 0, 0, 86400 * 365, dt(2022, 0, 1)},
        {dt(2021, 5, 15, 12, 30, 30), 1, 1, 1, 1, dt(2021, 5, 16, 13, 31, 31)},
        {dt(2021, 5, 15), 0, 0, 90, -30, dt(2021, 5, 15, 1, 29, 30)},
        {dt(2021, 0, 1), INT32_MAX, 0, 0, 0, DATETIME_NONE},
        {dt(2021, 0, 1), INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, DATETIME_NONE},
        {dt(2033, 11, 31), 0, 23, 59, 59, dt(2033, 11, 31, 23, 59, 59)},
    };
    // Comparing the text rather than the number makes a mismatch readable, and DATETIME_NONE still
    // equals only itself because valid dates never print as "<non-date>".
    for (const Case &c : cases)
        EXPECT_EQ(format(datetime_add(c.from, c.d, c.h, c.m, c.s)), format(c.to)) << format(c.from);
}

TEST(Datetime, AddAgreesWithTheCalendarPeer) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int32_t> small(-100000, 100000);
    for (int i = 0; i < 3000; ++i) {
        const datetime_t from = random_value(gen);
        // Days are divided by 10 and so reach 10000 either way, about 27 years. That is enough to
        // push many starting values out of 1970-2033 while others stay inside, so both outcomes
        // are covered.
        const int32_t d = small(gen) / 10, h = small(gen), m = small(gen), s = small(gen);
        // The LL factors keep the products in 64 bits; 10000 days and 100000 hours already make
        // 1224000000 seconds before the starting value is added.
        const int64_t target = peer_seconds(from) + d * 86400LL + h * 3600LL + m * 60LL + s;
        const bool inside = target >= 0 && target <= peer_seconds(dt(2033, 11, 31, 23, 59, 59));
        const datetime_t expected = inside ? from_peer_seconds(target) : DATETIME_NONE;
        EXPECT_EQ(datetime_add(from, d, h, m, s), expected) << format(from) << " " << d << " " << h << " " << m;
    }
}

// A start value that is illegal is the caller's mistake and raises an assertion, whereas a legal
// start whose result leaves the range quietly returns DATETIME_NONE.
TEST(Datetime, AddOfAnIllegalValueAsserts) {
    EXPECT_ASSERTION(datetime_add(DATETIME_NONE, 1, 0, 0, 0), "Argument date is illegal.");
    EXPECT_ASSERTION(datetime_add_months(DATETIME_NONE, 1, 0), "Argument date is illegal.");
}

TEST(Datetime, AddMonthsMovesWholeMonthsWithinTheRange) {
    struct Case {
        datetime_t from;
        int32_t years, months;
        datetime_t to;
    };
    // Years and months combine into one signed month count: 1 year and -18 months is -6, taking
    // June 2021 to December 2020. Day and time of day are kept. The INT32_MAX row would overflow
    // 32 bits once years are multiplied by 12.
    const Case cases[] = {
        {dt(2021, 0, 28), 0, 1, dt(2021, 1, 28)},
        {dt(2021, 0, 28, 5, 6, 7), 0, -1, dt(2020, 11, 28, 5, 6, 7)},
        {dt(2021, 5, 1), 1, -18, dt(2020, 11, 1)},
        {dt(2021, 5, 1), 0, 25, dt(2023, 6, 1)},
        {dt(2033, 11, 1), 0, 1, DATETIME_NONE},
        {dt(1970, 0, 1), 0, -1, DATETIME_NONE},
        {dt(2000, 0, 1), INT32_MAX, INT32_MAX, DATETIME_NONE},
        {dt(2000, 0, 1), -30, 0, dt(1970, 0, 1)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format(datetime_add_months(c.from, c.years, c.months)), format(c.to)) << format(c.from);
}

// Day 28 exists in every month, later days do not: 29 January 2021 plus one month would be 29
// February 2021. The function asserts instead of choosing a nearby day.
TEST(Datetime, AddMonthsRefusesDaysAfterThe28th) {
    EXPECT_ASSERTION(datetime_add_months(dt(2021, 0, 29), 0, 1), "Bad day.");
}

// Works in place through the pointer, clearing hour, minute and second and keeping the date. An
// illegal value is reported and left as it was.
TEST(Datetime, TruncateClearsTheTime) {
    datetime_t v = dt(2021, 2, 5, 12, 34, 56);
    datetime_truncate_to_date(&v);
    EXPECT_EQ(v, dt(2021, 2, 5));
    datetime_t bad = DATETIME_NONE;
    EXPECT_ASSERTION(datetime_truncate_to_date(&bad), "Argument date is illegal.");
    EXPECT_EQ(bad, DATETIME_NONE);
}

TEST(Datetime, DifferenceMatchesTheCalendarInUtc) {
    set_zone("UTC");
    std::mt19937 gen(3);
    for (int i = 0; i < 1000; ++i) {
        const datetime_t a = random_value(gen);
        // Every fourth pair joins the date of a with another value's time of day. Independent
        // draws over some 23000 days would seldom share a date, so differences within one day
        // would otherwise hardly be tried.
        const datetime_t b = i % 4 == 0 ? (a & ~DATETIME_TIME_MASK) | (random_value(gen) & DATETIME_TIME_MASK) : random_value(gen);
        EXPECT_EQ(datetime_difference(a, b), peer_seconds(a) - peer_seconds(b)) << format(a) << " " << format(b);
    }
    // The widest possible span: 23376 days of 86400 seconds, less one second. It still fits a
    // signed 32-bit number.
    EXPECT_EQ(datetime_difference(dt(2033, 11, 31, 23, 59, 59), dt(1970, 0, 1)), 2019686399);
    EXPECT_EQ(datetime_difference(dt(1970, 0, 1), dt(2033, 11, 31, 23, 59, 59)), -2019686399);
}

TEST(Datetime, DifferenceIgnoresDaylightSavingChanges) {
    // With no daylight-saving flag both sides convert as standard time.
    set_zone("Europe/Berlin");
    // Berlin put its clocks forward on 28 March 2021, so only 47 real hours lie between these two
    // midnights. The expected answer is still 48 hours, 172800 seconds.
    EXPECT_EQ(datetime_difference(dt(2021, 2, 29), dt(2021, 2, 27)), 2 * 86400);
    // One date in winter and one in summer: 181 days, with no hour lost to the change of offset.
    EXPECT_EQ(datetime_difference(dt(2021, 6, 1), dt(2021, 0, 1)), peer_seconds(dt(2021, 6, 1)) - peer_seconds(dt(2021, 0, 1)));
}

TEST(Datetime, DifferenceOfIllegalValuesAsserts) {
    EXPECT_ASSERTION(datetime_difference(DATETIME_NONE, dt(2021, 0, 1)), "dt1 is illegal.");
    // 30 February cannot be packed, so dt returns DATETIME_NONE here and the second argument is
    // the illegal one.
    EXPECT_ASSERTION(datetime_difference(dt(2021, 0, 1), dt(2021, 1, 30)), "dt2 is illegal.");
}

TEST(Datetime, WeekdayMatchesTheCalendarPeer) {
    // A zone behind UTC that also has daylight saving: a weekday worked out from a shifted instant
    // would come out a day wrong for some hours of the day.
    set_zone("America/New_York");
    std::mt19937 gen(5);
    for (int i = 0; i < 500; ++i) {
        const datetime_t v = random_value(gen);
        // Dividing by 86400 drops the time of day. c_encoding numbers Sunday as 0, the same
        // numbering the library uses.
        const chr::sys_days day{chr::days{peer_seconds(v) / 86400}};
        EXPECT_EQ(datetime_weekday(v), chr::weekday{day}.c_encoding()) << format(v);
    }
    EXPECT_EQ(datetime_weekday(dt(1970, 0, 1)), 4u);  // a Thursday
    EXPECT_ASSERTION(datetime_weekday(DATETIME_NONE), "Bad datetime.");
}

TEST(Datetime, WeekdayNames) {
    EXPECT_STREQ(datetime_weekday_name(0, true), "Sun");
    EXPECT_STREQ(datetime_weekday_name(6, true), "Sat");
    EXPECT_STREQ(datetime_weekday_name(3, false), "Wednesday");
    EXPECT_STREQ(datetime_weekday_name(6, false), "Saturday");
    EXPECT_ASSERTION(datetime_weekday_name(7, true), "Bad argument.");
}

TEST(Datetime, TimeInRangeWrapsPastMidnight) {
    struct Case {
        datetime_t lo, hi, v;
        bool inside;
    };
    // When the time of lo is later than that of hi, the range runs over midnight: 22:00 to 02:00
    // accepts 23:30 and 01:59:59 but not 12:00. Both ends belong to the range, as the 08:00 and
    // 17:00 rows show.
    const Case cases[] = {
        {dt(2021, 0, 1, 22), dt(2021, 0, 1, 2), dt(2021, 0, 1, 23, 30), true},
        {dt(2021, 0, 1, 22), dt(2021, 0, 1, 2), dt(2021, 0, 1, 12), false},
        {dt(2021, 0, 1, 22), dt(2021, 0, 1, 2), dt(2021, 0, 1, 1, 59, 59), true},
        {dt(2021, 0, 1, 22), dt(2021, 0, 1, 2), dt(2021, 0, 1, 2, 0, 1), false},
        {dt(2021, 0, 1, 8), dt(2021, 0, 1, 17), dt(2021, 0, 1, 17), true},
        {dt(2021, 0, 1, 8), dt(2021, 0, 1, 17), dt(2021, 0, 1, 8), true},
        {dt(2021, 0, 1, 8), dt(2021, 0, 1, 17), dt(2021, 0, 1, 7, 59, 59), false},
        {dt(2021, 0, 1, 8), dt(2030, 5, 9, 17), dt(2025, 0, 1, 12), true},  // dates play no part
    };
    for (const Case &c : cases)
        EXPECT_EQ(datetime_time_in_range(c.lo, c.hi, c.v), c.inside) << format(c.lo) << " " << format(c.v);
    // dt would refuse hour 24, so the bits are set by hand. The hour starts at bit 12 and is 0 in
    // the base value, so the OR stores exactly 24.
    const datetime_t bad_time = dt(2021, 0, 1) | 24u << 12;
    EXPECT_ASSERTION(datetime_time_in_range(bad_time, dt(2021, 0, 1), dt(2021, 0, 1)), "arg_lo.");
    EXPECT_ASSERTION(datetime_time_in_range(dt(2021, 0, 1), bad_time, dt(2021, 0, 1)), "Bad time: arg_hi.");
    EXPECT_ASSERTION(datetime_time_in_range(dt(2021, 0, 1), dt(2021, 0, 1), bad_time), "Bad time: arg_v.");
}

TEST(Datetime, DaysInMonth) {
    EXPECT_EQ(datetime_days_in_month(1, 2024), 29u);
    EXPECT_EQ(datetime_days_in_month(1, 2021), 28u);
    EXPECT_EQ(datetime_days_in_month(3, 2021), 30u);
    EXPECT_EQ(datetime_days_in_month(11, 2033), 31u);
    // Month and year outside the supported range are assertions, not a return value of 0 that a
    // caller could overlook.
    EXPECT_ASSERTION(datetime_days_in_month(12, 2021), "Bad month.");
    EXPECT_ASSERTION(datetime_days_in_month(0, 1969), "Year too small.");
    EXPECT_ASSERTION(datetime_days_in_month(0, 2034), "Year too big.");
}

TEST(Datetime, MonthNames) {
    EXPECT_STREQ(datetime_month_name(0), "Jan");
    EXPECT_STREQ(datetime_month_name(11), "Dec");
    EXPECT_ASSERTION(datetime_month_name(12), "Bad month number.");
    // The lookup wants the exact three letters in the exact case; 12, one past December, means not
    // found. Callers have to test for it before using the result as a month.
    EXPECT_EQ(datetime_month_from_name("Mar"), 2u);
    EXPECT_EQ(datetime_month_from_name("mar"), 12u);
    EXPECT_EQ(datetime_month_from_name("March"), 12u);
    EXPECT_EQ(datetime_month_from_name(""), 12u);
    EXPECT_EQ(datetime_month_from_name(nullptr), 12u);
}

TEST(Datetime, TextForms) {
    char buffer[DATETIME_TEXT_SIZE];
    const datetime_t v = dt(2021, 2, 5, 7, 8, 9);
    datetime_format_date(v, buffer);
    EXPECT_STREQ(buffer, "05-Mar-2021");
    datetime_format_time(v, buffer);
    EXPECT_STREQ(buffer, "07:08:09");
    datetime_format(v, buffer);
    EXPECT_STREQ(buffer, "05-Mar-2021 07:08:09");
    // Only the general form accepts an illegal value and writes a placeholder; the date, time and
    // zone forms below assert.
    datetime_format(DATETIME_NONE, buffer);
    EXPECT_STREQ(buffer, "<non-date>");
    EXPECT_ASSERTION(datetime_format_date(DATETIME_NONE, buffer), "Illegal date.");
    EXPECT_ASSERTION(datetime_format_time(DATETIME_NONE, buffer), "Illegal date.");
    EXPECT_ASSERTION(datetime_format_with_timezone(DATETIME_NONE, buffer), "Illegal date.");
}

TEST(Datetime, TimezoneOffsetText) {
    struct Case {
        const char *zone;
        const char *text;
    };
    // POSIX zone strings count the offset west of UTC as positive, so "XXX-5:30" lies east and
    // prints as +0530.
    const Case cases[] = {{"UTC", "+0000"}, {"XXX-5:30", "+0530"}, {"XXX+3:30", "-0330"}, {"XXX-14", "+1400"}};
    char buffer[DATETIME_TEXT_SIZE];
    for (const Case &c : cases) {
        set_zone(c.zone);
        datetime_format_timezone(buffer);
        EXPECT_STREQ(buffer, c.text) << c.zone;
    }
    // The loop left the zone at +1400, so it is set again. This zone has no daylight-saving rule,
    // which makes the offset the same for any date.
    set_zone("XXX-5:30");
    datetime_format_with_timezone(dt(2021, 2, 5, 7, 8, 9), buffer);
    EXPECT_STREQ(buffer, "05-Mar-2021 07:08:09 +0530");
}

TEST(Datetime, ParseDateAcceptsOnlyRealDates) {
    struct Case {
        const char *text;
        const char *error;
        datetime_t value;
    };
    // A null error means success. The shape is checked strictly, with two-digit days and no
    // trailing blank, and month names are case-sensitive. A well-formed text can still name a day
    // that its month does not have, which gets its own message.
    const Case cases[] = {
        {"05-Mar-2021", nullptr, dt(2021, 2, 5)},
        {"29-Feb-2024", nullptr, dt(2024, 1, 29)},
        {"01-Jan-1970", nullptr, dt(1970, 0, 1)},
        {"31-Dec-2033", nullptr, dt(2033, 11, 31)},
        {"5-Mar-2021", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"05-Mar-2021 ", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"05/Mar/2021", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"05-M4r-2021", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"05-Mar-20x1", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"", "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {nullptr, "Date format is dd-Mmm-yyyy.", DATETIME_NONE},
        {"05-mar-2021", "Unknown month. Use Jan, Feb, etc.", DATETIME_NONE},
        {"05-Mrz-2021", "Unknown month. Use Jan, Feb, etc.", DATETIME_NONE},
        {"31-Apr-2021", "Non-existent date.", DATETIME_NONE},
        {"29-Feb-2021", "Non-existent date.", DATETIME_NONE},
        {"00-Jan-2021", "Non-existent date.", DATETIME_NONE},
        {"05-Mar-1969", "Year must be in the range [1970,2033].", DATETIME_NONE},
        {"05-Mar-2034", "Year must be in the range [1970,2033].", DATETIME_NONE},
    };
    for (const Case &c : cases) {
        // Starts from a value no case expects, so the test notices if a failed parse leaves the
        // output untouched instead of storing DATETIME_NONE.
        datetime_t value = 12345;
        const char *error = datetime_parse_date(c.text, &value);
        EXPECT_STREQ(error, c.error) << (c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(value, c.value) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(Datetime, ParseDateOrAnyTakesTheStar) {
    datetime_t value = 0;
    EXPECT_EQ(datetime_parse_date_or_any("*", &value), nullptr);
    EXPECT_EQ(value, DATETIME_ANY);
    EXPECT_EQ(datetime_parse_date_or_any("05-Mar-2021", &value), nullptr);
    EXPECT_EQ(value, dt(2021, 2, 5));
    // Only a lone star is the wildcard; other text follows the rules of datetime_parse_date,
    // including DATETIME_NONE on failure.
    EXPECT_STREQ(datetime_parse_date_or_any("**", &value), "Date format is dd-Mmm-yyyy.");
    EXPECT_EQ(value, DATETIME_NONE);
}

TEST(Datetime, TimeStampText) {
    char buffer[DATETIME_TEXT_SIZE];
    // 123999 microseconds must print as .123: the fraction is cut to milliseconds, not rounded up
    // to .124.
    const datetime_tv_t v{dt(2021, 2, 5, 7, 8, 9), 123999};
    datetime_tv_format(&v, buffer);
    EXPECT_STREQ(buffer, "20210305 07:08:09.123");
    const datetime_tv_t bad{DATETIME_NONE, 0};
    datetime_tv_format(&bad, buffer);
    EXPECT_STREQ(buffer, "<non-date>");
}

TEST(Datetime, TimeStampDifferenceCountsMicroseconds) {
    set_zone("UTC");
    const datetime_tv_t a{dt(2021, 2, 6, 0, 0, 1), 250000};
    const datetime_tv_t b{dt(2021, 2, 5, 23, 59, 59), 750000};
    // The seconds differ by 2 across midnight and the microseconds by -500000, which gives 2 - 0.5
    // = 1.5. The fractional part has to be subtracted with its sign.
    EXPECT_DOUBLE_EQ(datetime_tv_difference(&a, &b), 1.5);
    EXPECT_DOUBLE_EQ(datetime_tv_difference(&b, &a), -1.5);
    const datetime_tv_t bad{DATETIME_NONE, 0};
    EXPECT_ASSERTION(datetime_tv_difference(nullptr, &a), "p_dt_tv1 is NULL!");
    EXPECT_ASSERTION(datetime_tv_difference(&a, nullptr), "p_dt_tv2 is NULL!");
    EXPECT_ASSERTION(datetime_tv_difference(&bad, &a), "dt1 is illegal.");
    EXPECT_ASSERTION(datetime_tv_difference(&a, &bad), "dt2 is illegal.");
}

TEST(Datetime, NowIsTheLocalClock) {
    // peer_seconds knows no zone, so the local clock matches the system clock's count since 1970
    // only in UTC.
    set_zone("UTC");
    const datetime_t now = datetime_now();
    ASSERT_TRUE(datetime_is_valid(now));
    const int64_t wall = chr::duration_cast<chr::seconds>(chr::system_clock::now().time_since_epoch()).count();
    // The two clocks are read one after the other, so a few seconds of slack are allowed.
    EXPECT_LE(std::llabs(peer_seconds(now) - wall), 5);
    EXPECT_EQ(datetime_today(), datetime_today() & ~DATETIME_TIME_MASK);

    datetime_tv_t tv;
    datetime_tv_now(&tv);
    EXPECT_TRUE(datetime_is_valid(tv.datetime));
    EXPECT_LT(tv.microseconds, 1000000u);
    // The stamp has microsecond units but only millisecond steps, so the last three digits are
    // zero.
    EXPECT_EQ(tv.microseconds % 1000, 0u);
    EXPECT_GE(datetime_tv_elapsed(&tv), 0.0);
    EXPECT_ASSERTION(datetime_tv_now(nullptr), "NULL input!");
}

TEST(Datetime, MonotonicClocksAgree) {
    EXPECT_EQ(datetime_performance_frequency(), 1000000000);
    const uint64_t ns = datetime_clock_ns();
    const uint64_t us = datetime_clock_us();
    const uint64_t ms = datetime_clock_ms();
    const uint64_t ns2 = datetime_clock_ns();
    EXPECT_LE(ns, ns2);
    // The nanosecond readings taken before and after enclose the others. Coarser clocks round to
    // the nearest unit, hence the added half: 1499 ns counts as 1 microsecond and 1500 ns as 2.
    // Cutting off instead would break the lower bound.
    EXPECT_LE((ns + 500) / 1000, us);
    EXPECT_LE(us, (ns2 + 500) / 1000);
    EXPECT_LE((ns + 500000) / 1000000, ms);
    EXPECT_LE(ms, (ns2 + 500000) / 1000000);
}

}  // namespace datetime_test
