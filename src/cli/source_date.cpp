/*
 * Turns a SOURCE_DATE_EPOCH string into a FixedClock. sourceDateClock accepts decimal digits only,
 * and only below kFirstInvalidSecond. civilFromDays then gives the date from the whole days, and
 * the remainder of the day gives the time. The clock gets that UTC time together with the seconds
 * as its tick count.
 */
#include "cli/source_date.h"

#include <cstdint>

namespace pixcrate::cli {

namespace {

// 2100-01-01 00:00:00 UTC: the first second whose year no package id holds.
constexpr uint64_t kFirstInvalidSecond = 4102444800ULL;

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), by
// the usual era arithmetic.
void civilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::optional<platform::FixedClock> sourceDateClock(const std::string& value, std::string& error) {
  // Nineteen digits at most cannot overflow uint64_t.
  if (value.empty() || value.size() > 19) {
    error = "SOURCE_DATE_EPOCH must be a number of seconds since 1970";
    return std::nullopt;
  }
  uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      error = "SOURCE_DATE_EPOCH must be a number of seconds since 1970";
      return std::nullopt;
    }
    seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
  }
  if (seconds >= kFirstInvalidSecond) {
    error = "SOURCE_DATE_EPOCH lies after 2099, which no package id can hold";
    return std::nullopt;
  }
  platform::LocalTime time;
  // Example: 90061 seconds is day 1 with 3661 seconds left over, so the clock reads 1970-01-02
  // 01:01:01.
  civilFromDays(static_cast<int64_t>(seconds / 86400), time.year, time.month, time.day);
  const uint64_t inDay = seconds % 86400;
  time.hour = static_cast<int>(inDay / 3600);
  time.minute = static_cast<int>(inDay / 60 % 60);
  time.second = static_cast<int>(inDay % 60);
  time.millisecond = 0;
  return platform::FixedClock(time, static_cast<uint32_t>(seconds));
}

}  // namespace pixcrate::cli
