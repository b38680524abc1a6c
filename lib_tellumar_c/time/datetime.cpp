/*
 * Packs a local date and time, to the second, into one integer and does calendar arithmetic, text
 * conversion and clock reading around it. Work on a value goes through split, which yields its
 * fields, and join, which packs them again without checks, so validity is tested separately by the
 * public functions that depend on it. The calendar sums count days from 1-Jan-1970, while
 * differences across dates go through the platform's local-time conversion. The monotonic clock
 * functions at the end are independent of the packed form.
 */
#include "time/datetime.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/assertion.h"
#include "platform/plat_error.h"
#include "platform/plat_time.h"

static constexpr const char *AS_MODULE = "datetime";

namespace {

// From the top: year minus 1970, month from 0, day from 1, hour, minute, second. 15-Mar-2024
// 10:30:45 holds 54, 2, 15, 10, 30 and 45. The largest unit sits highest, so comparing two valid
// values as integers orders them in time.
constexpr uint32_t kYearShift = 26;
constexpr uint32_t kMonthShift = 22;
constexpr uint32_t kDayShift = 17;
constexpr uint32_t kHourShift = 12;
constexpr uint32_t kMinuteShift = 6;

// Used for both formatting and parsing, so a printed month reads back as the same number.
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char *kNonDate = "<non-date>";

struct fields_t {
    uint32_t year;  // full year
    // 0 for January to 11 for December, as in struct tm; the day counts from 1.
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

fields_t split(datetime_t v) {
    // Shifts bind tighter than &, so each mask applies to the shifted value. The masks let through
    // impossible fields, such as month 15 or minute 63, which fields_valid has to catch.
    return {DATETIME_FIRST_YEAR + (v >> kYearShift), v >> kMonthShift & 0xF, v >> kDayShift & 0x1F,
            v >> kHourShift & 0x1F,                   v >> kMinuteShift & 0x3F, v & 0x3F};
}

datetime_t join(const fields_t &f) {
    // An oversized field would spill into its neighbour: a second of 64 would set the lowest
    // minute bit. Callers must pass fields that are in range.
    return (f.year - DATETIME_FIRST_YEAR) << kYearShift | f.month << kMonthShift | f.day << kDayShift |
           f.hour << kHourShift | f.minute << kMinuteShift | f.second;
}

// Every year divisible by 4 is a leap year: true for the whole range 1970-2033.
uint32_t month_days(uint32_t month, uint32_t year) {
    static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month 1 is February. The month indexes the table unchecked, so it must be below 12.
    return month == 1 && year % 4 == 0 ? 29 : kDays[month];
}

bool time_fields_valid(const fields_t &f) { return f.hour < 24 && f.minute < 60 && f.second < 60; }

bool fields_valid(const fields_t &f) {
    // The order matters: a packed month can be 12 to 15, and month_days would then read past its
    // table. The year's range is not tested here.
    return f.month < 12 && f.day >= 1 && f.day <= month_days(f.month, f.year) && time_fields_valid(f);
}

// Days from 1-Jan-1970 to the date of valid fields.
int64_t day_index(const fields_t &f) {
    // For 1-Mar-1972 the years give 365 + 365, the months 31 + 29 and the day 1 - 1, which makes
    // 790.
    int64_t days = 0;
    for (uint32_t y = DATETIME_FIRST_YEAR; y < f.year; ++y)
        days += y % 4 == 0 ? 366 : 365;
    for (uint32_t m = 0; m < f.month; ++m)
        days += month_days(m, f.year);
    return days + f.day - 1;
}

// Sets the date fields from a day index; false when it lies outside 1970-2033.
bool date_from_index(int64_t days, fields_t *f) {
    if (days < 0)
        return false;
    uint32_t year = DATETIME_FIRST_YEAR;
    for (;; ++year) {
        // Ends the walk after 64 years, however large the index is.
        if (year > DATETIME_LAST_YEAR)
            return false;
        const int64_t length = year % 4 == 0 ? 366 : 365;
        if (days < length)
            break;
        days -= length;
    }
    // The rest is now shorter than the year, so the month cannot run past December. Index 790
    // arrives here as 60 in 1972; taking off 31 and 29 leaves 0 in month 2, which is 1-Mar.
    uint32_t month = 0;
    while (days >= month_days(month, year))
        days -= month_days(month++, year);
    // Written only on success, and the time fields are left alone, so datetime_add can set those
    // first.
    f->year = year;
    f->month = month;
    f->day = static_cast<uint32_t>(days) + 1;
    return true;
}

// C++ division rounds towards zero, but a borrow needs rounding down: -1 / 60 is 0, while
// floor_div(-1, 60) is -1. Exact multiples need no correction, so -60 also gives -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// Broken-down local time of a valid value, without a daylight-saving flag.
struct tm to_tm(datetime_t value) {
    struct tm tm;
    datetime_unpack(value, &tm);
    return tm;
}

// Seconds between two valid values: from the time fields on one date, otherwise
// through the local-time conversion (0 after a failed conversion).
int64_t seconds_between(datetime_t first, datetime_t second, const char *fail1, const char *fail2) {
    const fields_t a = split(first);
    const fields_t b = split(second);
    // On one date no zone rule comes into play. 10:00:05 against 09:59:50 gives 3600 - 59 * 60 -
    // 45 = 15. The 64-bit casts let each part go negative.
    if ((first & ~DATETIME_TIME_MASK) == (second & ~DATETIME_TIME_MASK))
        return (static_cast<int64_t>(a.hour) - b.hour) * 3600 + (static_cast<int64_t>(a.minute) - b.minute) * 60 +
               (static_cast<int64_t>(a.second) - b.second);
    struct tm tm1 = to_tm(first);
    struct tm tm2 = to_tm(second);
    int64_t t1 = 0;
    int64_t t2 = 0;
    if (!plat_time_make(&tm1, &t1)) {
        // The text comes from the caller, since the two callers word it differently.
        TL_FAIL("%s", fail1);
        return 0;
    }
    if (!plat_time_make(&tm2, &t2)) {
        TL_FAIL("%s", fail2);
        return 0;
    }
    return t1 - t2;
}

// Packs the host's broken-down local time. A leap second (tm_sec 60, under zones
// that count them) is held at 59 rather than reported as a failed clock.
datetime_t from_local(const struct tm &local) {
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    // Negative fields must be refused before the casts below turn them into huge unsigned numbers.
    // Upper limits are left to datetime_pack.
    if (local.tm_year < 70 || local.tm_mon < 0 || local.tm_mday < 1 || local.tm_hour < 0 || local.tm_min < 0 ||
        second < 0)
        return DATETIME_NONE;
    return datetime_pack(static_cast<uint32_t>(local.tm_year) + 1900, static_cast<uint32_t>(local.tm_mon),
                         static_cast<uint32_t>(local.tm_mday), static_cast<uint32_t>(local.tm_hour),
                         static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(second));
}

// The buffer must hold DATETIME_TEXT_SIZE bytes, as for the formatters below.
void write_text(char *buffer, const char *text) { snprintf(buffer, DATETIME_TEXT_SIZE, "%s", text); }

// Compares character codes directly, so the C locale has no influence on parsing.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// ---- Values -----------------------------------------------------------------

datetime_t datetime_pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second) {
    // Tested here because fields_valid does not limit the year, and join subtracts 1970 and has
    // room for only 64 years.
    if (year < DATETIME_FIRST_YEAR || year > DATETIME_LAST_YEAR)
        return DATETIME_NONE;
    const fields_t f{year, month, day, hour, minute, second};
    return fields_valid(f) ? join(f) : DATETIME_NONE;
}

void datetime_unpack(datetime_t value, struct tm *tm) {
    if (tm == nullptr) {
        TL_FAIL("NULL input!");
        return;
    }
    const fields_t f = split(value);
    // Leaves tm_wday, tm_yday and tm_isdst at 0. The first two say nothing about the date, and the
    // last one means standard time to a conversion that reads it.
    std::memset(tm, 0, sizeof *tm);
    tm->tm_year = static_cast<int>(f.year - 1900);
    tm->tm_mon = static_cast<int>(f.month);
    tm->tm_mday = static_cast<int>(f.day);
    tm->tm_hour = static_cast<int>(f.hour);
    tm->tm_min = static_cast<int>(f.minute);
    tm->tm_sec = static_cast<int>(f.second);
}

bool datetime_is_valid(datetime_t value) { return fields_valid(split(value)); }

// Ignores the date bits, so a value whose date is impossible still passes when its time is in
// range.
bool datetime_time_is_valid(datetime_t value) { return time_fields_valid(split(value)); }

datetime_t datetime_now() {
    struct tm local;
    uint32_t milliseconds = 0;
    if (!plat_time_local_now(&local, &milliseconds))
        return DATETIME_NONE;
    return from_local(local);
}

datetime_t datetime_today() {
    const datetime_t now = datetime_now();
    // A failed clock is passed on before masking, so callers can still compare the result with
    // DATETIME_NONE.
    return now == DATETIME_NONE ? DATETIME_NONE : now & ~DATETIME_TIME_MASK;
}

void datetime_truncate_to_date(datetime_t *value) {
    TL_ASSERT(value != nullptr, "NULL input!");
    if (value == nullptr)
        return;
    if (!datetime_is_valid(*value)) {
        TL_FAIL("Argument date is illegal.");
        return;
    }
    *value &= ~DATETIME_TIME_MASK;
}

datetime_t datetime_add(datetime_t value, int32_t days, int32_t hours, int32_t minutes, int32_t seconds) {
    if (!datetime_is_valid(value)) {
        TL_FAIL("Argument date is illegal.");
        return DATETIME_NONE;
    }
    fields_t f = split(value);
    // The carries give the same result as moving one day at a time, without a loop
    // whose length the caller chooses.
    const int64_t s = static_cast<int64_t>(f.second) + seconds;
    // 31-Dec-2023 23:59:50 plus 15 seconds: s is 65 and carries 1, m becomes 60 and carries 1, h
    // becomes 24 and carries 1 into the day index, giving 1-Jan-2024 00:00:05. The 64-bit sums
    // hold even the extreme 32-bit arguments.
    const int64_t m = static_cast<int64_t>(f.minute) + minutes + floor_div(s, 60);
    const int64_t h = static_cast<int64_t>(f.hour) + hours + floor_div(m, 60);
    const int64_t d = day_index(f) + days + floor_div(h, 24);
    // Taking off the floored carry leaves a remainder from 0 upwards even for a negative sum: s =
    // -1 gives -1 + 60 = 59.
    f.second = static_cast<uint32_t>(s - floor_div(s, 60) * 60);
    f.minute = static_cast<uint32_t>(m - floor_div(m, 60) * 60);
    f.hour = static_cast<uint32_t>(h - floor_div(h, 24) * 24);
    // Leaving 1970-2033 is an ordinary outcome, reported by the return value without an assertion.
    if (!date_from_index(d, &f))
        return DATETIME_NONE;
    return join(f);
}

datetime_t datetime_add_months(datetime_t value, int32_t years, int32_t months) {
    if (!datetime_is_valid(value)) {
        TL_FAIL("Argument date is illegal.");
        return DATETIME_NONE;
    }
    fields_t f = split(value);
    // Days 29 to 31 are refused because the target month may not have them, as with 31-Jan plus
    // one month. Day 28 exists in every month.
    if (f.day > 28) {
        TL_FAIL("Bad day.");
        return DATETIME_NONE;
    }
    // Counts months from January 1970, so years and months carry in one sum. Nov-2023 is 53 * 12 +
    // 10 = 646; three more make 649, which divides into year 54 and month 1, Feb-2024.
    const int64_t total = static_cast<int64_t>(f.year - DATETIME_FIRST_YEAR) * 12 + f.month +
                          static_cast<int64_t>(years) * 12 + months;
    // Valid totals run from 0 to 767. The test must precede the casts, which would turn a negative
    // total into a large unsigned number.
    if (total < 0 || total >= static_cast<int64_t>(DATETIME_LAST_YEAR - DATETIME_FIRST_YEAR + 1) * 12)
        return DATETIME_NONE;
    f.year = DATETIME_FIRST_YEAR + static_cast<uint32_t>(total / 12);
    f.month = static_cast<uint32_t>(total % 12);
    const datetime_t result = join(f);
    TL_ASSERT(datetime_is_valid(result), "result date is illegal.");
    return result;
}

// Positive when `first` is the later one. A result of 0 can also mean that an argument was illegal
// or a conversion failed, each after an assertion.
int32_t datetime_difference(datetime_t first, datetime_t second) {
    if (!datetime_is_valid(first)) {
        TL_FAIL("dt1 is illegal.");
        return 0;
    }
    if (!datetime_is_valid(second)) {
        TL_FAIL("dt2 is illegal.");
        return 0;
    }
    // 64 years of seconds fit in 31 bits.
    return static_cast<int32_t>(
        seconds_between(first, second, "Tm1 didn't convert properly.", "Tm2 didn't convert properly."));
}

// Returns 0 for Sunday to 6 for Saturday, the order of the name tables. For 1-Mar-1972 the day
// index is 790, and (790 + 4) % 7 = 3, a Wednesday.
uint32_t datetime_weekday(datetime_t value) {
    if (!datetime_is_valid(value)) {
        TL_FAIL("Bad datetime.");
        return 0;
    }
    // Counted from the calendar (1-Jan-1970 was a Thursday): converting a summer
    // evening as standard time would move it into the next day.
    return static_cast<uint32_t>((day_index(split(value)) + 4) % 7);
}

const char *datetime_weekday_name(uint32_t day, bool short_name) {
    if (day > 6) {
        TL_FAIL("Bad argument.");
        return "";
    }
    return short_name ? kShortDays[day] : kLongDays[day];
}

bool datetime_time_in_range(datetime_t low, datetime_t high, datetime_t value) {
    TL_ASSERT(datetime_time_is_valid(low), "arg_lo.");
    TL_ASSERT(datetime_time_is_valid(high), "Bad time: arg_hi.");
    TL_ASSERT(datetime_time_is_valid(value), "Bad time: arg_v.");
    // Masking off the dates lets times from different days be compared.
    const datetime_t lo = low & DATETIME_TIME_MASK;
    const datetime_t hi = high & DATETIME_TIME_MASK;
    const datetime_t v = value & DATETIME_TIME_MASK;
    // Both ends belong to the range. If low is later than high, the range runs over midnight: for
    // 22:00 to 06:00, 23:30 passes by the first test of the last line, 05:00 by the second, and
    // 12:00 by neither.
    if (lo <= hi)
        return lo <= v && v <= hi;
    return v >= lo || v <= hi;
}

uint32_t datetime_days_in_month(uint32_t month, uint32_t year) {
    if (month >= 12) {
        TL_FAIL("Bad month.");
        return 0;
    }
    if (year < DATETIME_FIRST_YEAR) {
        TL_FAIL("Year too small.");
        return 0;
    }
    if (year > DATETIME_LAST_YEAR) {
        TL_FAIL("Year too big.");
        return 0;
    }
    return month_days(month, year);
}

const char *datetime_month_name(uint32_t month) {
    if (month >= 12) {
        TL_FAIL("Bad month number.");
        return "";
    }
    return kMonthNames[month];
}

// Returns 12, one past December, for NULL or an unknown name, so callers must test before using it
// as an index. The match is exact: "Jan" is found, "jan" is not.
uint32_t datetime_month_from_name(const char *text) {
    if (text == nullptr)
        return 12;
    for (uint32_t m = 0; m < 12; ++m)
        if (std::strcmp(text, kMonthNames[m]) == 0)
            return m;
    return 12;
}

// ---- Text forms -------------------------------------------------------------

void datetime_format_date(datetime_t value, char *buffer) {
    if (!datetime_is_valid(value)) {
        TL_FAIL("Illegal date.");
        // Fills the buffer even after the assertion, so a caller that carries on has terminated
        // text to print.
        write_text(buffer, kNonDate);
        return;
    }
    const fields_t f = split(value);
    snprintf(buffer, DATETIME_TEXT_SIZE, "%02u-%s-%04u", f.day, kMonthNames[f.month], f.year);
}

void datetime_format_time(datetime_t value, char *buffer) {
    // The whole value must be valid, date included, although only the time is printed.
    if (!datetime_is_valid(value)) {
        TL_FAIL("Illegal date.");
        write_text(buffer, kNonDate);
        return;
    }
    const fields_t f = split(value);
    snprintf(buffer, DATETIME_TEXT_SIZE, "%02u:%02u:%02u", f.hour, f.minute, f.second);
}

void datetime_format(datetime_t value, char *buffer) {
    // Unlike the date-only and time-only forms, this one accepts an invalid value without an
    // assertion.
    if (!datetime_is_valid(value)) {
        write_text(buffer, kNonDate);
        return;
    }
    const fields_t f = split(value);
    snprintf(buffer, DATETIME_TEXT_SIZE, "%02u-%s-%04u %02u:%02u:%02u", f.day, kMonthNames[f.month], f.year, f.hour,
             f.minute, f.second);
}

void datetime_format_timezone(char *buffer) {
    int64_t offset = 0;
    // Staying below 25 hours keeps the hour part to two digits.
    if (!plat_time_utc_offset(&offset) || offset >= 25 * 3600 || offset <= -25 * 3600) {
        write_text(buffer, "+????");
        return;
    }
    const char sign = offset < 0 ? '-' : '+';
    // The sign is split off first, because dividing a negative offset would give negative parts.
    // An offset of -12600 becomes 12600, then 3 hours and 1800 / 60 = 30 minutes: "-0330".
    const auto magnitude = static_cast<uint32_t>(offset < 0 ? -offset : offset);
    snprintf(buffer, DATETIME_TEXT_SIZE, "%c%02u%02u", sign, magnitude / 3600, magnitude % 3600 / 60);
}

void datetime_format_with_timezone(datetime_t value, char *buffer) {
    if (!datetime_is_valid(value)) {
        TL_FAIL("Illegal date.");
        write_text(buffer, kNonDate);
        return;
    }
    char zone[DATETIME_TEXT_SIZE];
    datetime_format_timezone(zone);
    datetime_format(value, buffer);
    // The zone is appended in place; passing only the space left after the date and time keeps the
    // whole text within DATETIME_TEXT_SIZE.
    const size_t used = std::strlen(buffer);
    snprintf(buffer + used, DATETIME_TEXT_SIZE - used, " %s", zone);
}

// Returns NULL on success and otherwise a constant message, which the caller must not free. On
// failure the output holds DATETIME_NONE.
const char *datetime_parse_date(const char *text, datetime_t *value) {
    TL_ASSERT(value != nullptr, "NULL input!");
    // Takes the result when `value` is NULL, so the text is still checked and its message
    // returned.
    datetime_t ignored;
    datetime_t *out = value != nullptr ? value : &ignored;
    *out = DATETIME_NONE;
    // The length test comes first, so the indexed characters up to text[10] are known to exist.
    // Looking at 12 characters is enough to tell a text of 11 from a longer one.
    if (text == nullptr || strnlen(text, 12) != 11 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != '-' ||
        !is_letter(text[3]) || !is_letter(text[4]) || !is_letter(text[5]) || text[6] != '-' ||
        !is_digit(text[7]) || !is_digit(text[8]) || !is_digit(text[9]) || !is_digit(text[10]))
        return "Date format is dd-Mmm-yyyy.";
    const char name[4] = {text[3], text[4], text[5], '\0'};
    const uint32_t month = datetime_month_from_name(name);
    if (month >= 12)
        return "Unknown month. Use Jan, Feb, etc.";
    // Needs no check of its own, as these positions were found to be digits above. In
    // "15-Mar-2024", number(7, 4) reads 2024 and number(0, 2) reads 15.
    const auto number = [&](int at, int count) {
        uint32_t n = 0;
        for (int i = 0; i < count; ++i)
            n = n * 10 + static_cast<uint32_t>(text[at + i] - '0');
        return n;
    };
    const uint32_t year = number(7, 4);
    if (year < DATETIME_FIRST_YEAR || year > DATETIME_LAST_YEAR)
        return "Year must be in the range [1970,2033].";
    // Month and year are already known to be good, so a refusal here means the day: 00, 31-Apr or
    // 29-Feb-2023.
    const datetime_t date = datetime_pack(year, month, number(0, 2), 0, 0, 0);
    if (date == DATETIME_NONE)
        return "Non-existent date.";
    *out = date;
    return nullptr;
}

const char *datetime_parse_date_or_any(const char *text, datetime_t *value) {
    // Tested before the date parser, which would reject "*" by its length. A NULL text goes on to
    // that parser and gets its format message.
    if (text != nullptr && std::strcmp(text, "*") == 0) {
        TL_ASSERT(value != nullptr, "NULL input!");
        if (value != nullptr)
            *value = DATETIME_ANY;
        return nullptr;
    }
    return datetime_parse_date(text, value);
}

// ---- Time stamps ------------------------------------------------------------

void datetime_tv_now(datetime_tv_t *value) {
    if (value == nullptr) {
        TL_FAIL("NULL input!");
        return;
    }
    // One clock reading for both parts, so the milliseconds belong to the second.
    struct tm local;
    uint32_t milliseconds = 0;
    if (!plat_time_local_now(&local, &milliseconds)) {
        *value = {DATETIME_NONE, 0};
        return;
    }
    value->datetime = from_local(local);
    // Always a multiple of 1000, since the clock reading is in milliseconds.
    value->microseconds = milliseconds * 1000;
}

void datetime_tv_format(const datetime_tv_t *value, char *buffer) {
    if (value == nullptr) {
        TL_FAIL("NULL input!");
        write_text(buffer, kNonDate);
        return;
    }
    if (!datetime_is_valid(value->datetime)) {
        write_text(buffer, kNonDate);
        return;
    }
    const fields_t f = split(value->datetime);
    // The month is printed as a number, hence the + 1. Microseconds are cut, not rounded:
    // 15-Mar-2024 10:30:45 with 678900 prints "20240315 10:30:45.678".
    snprintf(buffer, DATETIME_TEXT_SIZE, "%04u%02u%02u %02u:%02u:%02u.%03u", f.year, f.month + 1, f.day, f.hour,
             f.minute, f.second, value->microseconds / 1000);
}

double datetime_tv_difference(const datetime_tv_t *first, const datetime_tv_t *second) {
    if (first == nullptr) {
        TL_FAIL("p_dt_tv1 is NULL!");
        return 0;
    }
    if (second == nullptr) {
        TL_FAIL("p_dt_tv2 is NULL!");
        return 0;
    }
    if (!datetime_is_valid(first->datetime)) {
        TL_FAIL("dt1 is illegal.");
        return 0;
    }
    if (!datetime_is_valid(second->datetime)) {
        TL_FAIL("dt2 is illegal.");
        return 0;
    }
    const int64_t seconds = seconds_between(first->datetime, second->datetime, "tm1 didn't convert properly.",
                                            "tm2 didn't convert properly.");
    // Converting each part to double first lets their difference go negative. One second apart
    // with 200000 against 900000 microseconds gives 1 - 0.7 = 0.3.
    return static_cast<double>(seconds) +
           (static_cast<double>(first->microseconds) - static_cast<double>(second->microseconds)) / 1e6;
}

// Measures by the local wall clock, so setting the clock back in between can make the result
// negative. The monotonic functions below suit intervals better.
double datetime_tv_elapsed(const datetime_tv_t *value) {
    datetime_tv_t now;
    datetime_tv_now(&now);
    return datetime_tv_difference(&now, value);
}

// ---- Monotonic clocks ---------------------------------------------------------

int64_t datetime_performance_counter() {
    int64_t counter = 0;
    if (!plat_time_monotonic_ns(&counter)) {
        char text[256];
        const char *reason = plat_error_text(plat_error_get(), text, sizeof text);
        // The lookup may give NULL, which must not be passed to %s.
        TL_FAIL("QueryPerformanceCounter failed: %s.", reason != nullptr ? reason : "unknown error");
        return 0;
    }
    TL_ASSERT(counter >= 0, "Performance counter value must not be negative: %lli.", static_cast<long long>(counter));
    return counter;
}

int64_t datetime_performance_frequency() {
    // The monotonic clock counts nanoseconds. Reading the once-only value keeps the
    // contract of a frequency that is fetched once and checked.
    static std::once_flag once;
    static int64_t frequency = 0;
    // Concurrent first callers wait until the assignment is done, so none of them reads 0.
    std::call_once(once, [] { frequency = 1000000000; });
    TL_ASSERT(frequency > 0, "Performance counter frequency must be greater than zero.");
    return frequency;
}

uint64_t datetime_clock_ns() {
    const int64_t c = datetime_performance_counter();
    const int64_t f = datetime_performance_frequency();
    // A negative value must not reach the unsigned casts, nor a zero frequency the divisions.
    if (c < 0 || f <= 0)
        return 0;
    const auto counter = static_cast<uint64_t>(c);
    const auto freq = static_cast<uint64_t>(f);
    // Whole seconds and the remainder are scaled apart, because counter * 1000000000 would
    // overflow 64 bits after about 18 seconds of nanoseconds. At that frequency the remainder's
    // product stays below 10^18. A counter of 2500000000 gives 2000000000 + 500000000.
    return counter / freq * 1000000000u + counter % freq * 1000000000u / freq;
}

// Adding half a unit rounds to the nearest: 1499 ns gives 1, 1500 ns gives 2.
uint64_t datetime_clock_us() { return (datetime_clock_ns() + 500) / 1000; }

// Starts from nanoseconds so that it rounds only once: 1499600 ns gives 1, while going through
// 1500 microseconds would give 2.
uint64_t datetime_clock_ms() { return (datetime_clock_ns() + 500000) / 1000000; }
