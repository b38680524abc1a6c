// Local date and time packed into 32 bits (years 1970 to 2033), time stamps with
// microseconds, and the monotonic clocks that time operations.
//
// Bits of a `datetime_t`, from the most significant: year - 1970 (6), month 0-11 (4),
// day 1-31 (5), hour (5), minute (6), second (6). The date part is the value with the
// low 17 bits cleared. Valid values compare as unsigned integers in time order. All
// ones (DATETIME_NONE) means no date: a failed clock or an out-of-range result.
//
// Every operation is a pure function of its arguments and the clocks; any thread may
// call any of them. Broken preconditions are assertions of module "datetime".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

typedef uint32_t datetime_t;

constexpr datetime_t DATETIME_NONE = 0xFFFFFFFF;  // no date (-1)
constexpr datetime_t DATETIME_ANY = 0xFFFFFFFE;   // any date (-2), from "*"
constexpr datetime_t DATETIME_TIME_MASK = 0x1FFFF;
constexpr uint32_t DATETIME_FIRST_YEAR = 1970;
constexpr uint32_t DATETIME_LAST_YEAR = 2033;

// Smallest output buffer of every text form below, terminator included.
constexpr size_t DATETIME_TEXT_SIZE = 40;

// A date and time with the microseconds within the second (milliseconds * 1000).
struct datetime_tv_t {
    datetime_t datetime;
    uint32_t microseconds;
};

// ---- Values -----------------------------------------------------------------

// Packs the fields (month 0-11); DATETIME_NONE when any is out of range (year
// 1970-2033, day 1 to the month's days, hour < 24, minute and second < 60).
datetime_t datetime_pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second);
// Fills `tm` from the fields (year since 1900, month 0-11, ...); other fields 0.
// A NULL `tm` asserts "NULL input!".
void datetime_unpack(datetime_t value, struct tm *tm);

// Month < 12, day within the month, hour < 24, minute < 60, second < 60.
bool datetime_is_valid(datetime_t value);
// Hour, minute and second only.
bool datetime_time_is_valid(datetime_t value);

// Current local time; DATETIME_NONE when the clock fails or is outside 1970-2033.
datetime_t datetime_now();
// Current date with the time part cleared; DATETIME_NONE stays DATETIME_NONE.
datetime_t datetime_today();
// Clears the time part in place; an invalid value asserts "Argument date is illegal.".
void datetime_truncate_to_date(datetime_t *value);

// Shifts the value; seconds carry into minutes, minutes into hours, hours into days.
// DATETIME_NONE when the result leaves 1970-2033. An invalid value asserts
// "Argument date is illegal.".
datetime_t datetime_add(datetime_t value, int32_t days, int32_t hours, int32_t minutes, int32_t seconds);
// Moves by whole years and months; DATETIME_NONE when the year leaves 1970-2033.
// Asserts "Argument date is illegal." for an invalid value and "Bad day." unless the
// day is 1 to 28.
datetime_t datetime_add_months(datetime_t value, int32_t years, int32_t months);
// first - second in seconds through the local-time conversion. Asserts "dt1 is
// illegal.", "dt2 is illegal.", "Tm1 didn't convert properly.", "Tm2 didn't convert
// properly.".
int32_t datetime_difference(datetime_t first, datetime_t second);
// 0 (Sunday) to 6 (Saturday) of the value's date; an invalid value asserts
// "Bad datetime.".
uint32_t datetime_weekday(datetime_t value);
// "Sun".."Sat" or, without `short_name`, "Sunday".."Saturday"; a day above 6 asserts
// "Bad argument.".
const char *datetime_weekday_name(uint32_t day, bool short_name);
// Whether the time of day of `value` lies in [low, high]; when high is earlier than
// low the range wraps past midnight. Invalid times assert "arg_lo.", "Bad time:
// arg_hi." and "Bad time: arg_v.".
bool datetime_time_in_range(datetime_t low, datetime_t high, datetime_t value);
// 28 to 31; asserts "Bad month.", "Year too small." (below 1970), "Year too big."
// (above 2033).
uint32_t datetime_days_in_month(uint32_t month, uint32_t year);
// "Jan".."Dec"; any other month asserts "Bad month number.".
const char *datetime_month_name(uint32_t month);
// Month whose three-letter name equals `text` exactly (case matters); else 12.
uint32_t datetime_month_from_name(const char *text);

// ---- Text forms (buffers of DATETIME_TEXT_SIZE bytes) -----------------------------

// "dd-Mmm-yyyy", e.g. 05-Mar-2021; an invalid value asserts "Illegal date.".
void datetime_format_date(datetime_t value, char *buffer);
// "hh:mm:ss"; an invalid value asserts "Illegal date.".
void datetime_format_time(datetime_t value, char *buffer);
// Date, blank, time; "<non-date>" for an invalid value.
void datetime_format(datetime_t value, char *buffer);
// Local offset from UTC now: sign and hhmm (e.g. +0100); "+????" when unknown or
// 25 hours or more.
void datetime_format_timezone(char *buffer);
// `datetime_format`, blank, offset; an invalid value asserts "Illegal date.".
void datetime_format_with_timezone(datetime_t value, char *buffer);

// Parses "dd-Mmm-yyyy". Returns NULL and sets `*value` (time part 0), or returns a
// constant error text and sets DATETIME_NONE: "Date format is dd-Mmm-yyyy.",
// "Unknown month. Use Jan, Feb, etc.", "Year must be in the range [1970,2033].",
// "Non-existent date.".
const char *datetime_parse_date(const char *text, datetime_t *value);
// "*" gives DATETIME_ANY and NULL; anything else as `datetime_parse_date`.
const char *datetime_parse_date_or_any(const char *text, datetime_t *value);

// ---- Time stamps ----------------------------------------------------------------

// Current local time with the clock's milliseconds * 1000. NULL asserts "NULL input!".
void datetime_tv_now(datetime_tv_t *value);
// "yyyymmdd hh:mm:ss.mmm" (the log time stamp); "<non-date>" for an invalid date.
void datetime_tv_format(const datetime_tv_t *value, char *buffer);
// first - second in seconds, microseconds included. Asserts "p_dt_tv1 is NULL!",
// "p_dt_tv2 is NULL!", "dt1 is illegal.", "dt2 is illegal.", "tm1 didn't convert
// properly.", "tm2 didn't convert properly.".
double datetime_tv_difference(const datetime_tv_t *first, const datetime_tv_t *second);
// Seconds from `value` until now.
double datetime_tv_elapsed(const datetime_tv_t *value);

// ---- Monotonic clocks -------------------------------------------------------------

// Monotonic clock in nanoseconds, microseconds and milliseconds (rounded to nearest).
uint64_t datetime_clock_ns();
uint64_t datetime_clock_us();
uint64_t datetime_clock_ms();
// Raw counter and its ticks per second (read once). Assert "QueryPerformanceCounter
// failed: %s.", "Performance counter value must not be negative: %lli.",
// "QueryPerformanceFrequency failed: %s." and "Performance counter frequency must be
// greater than zero.".
int64_t datetime_performance_counter();
int64_t datetime_performance_frequency();
