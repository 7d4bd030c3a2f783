// Dates of the proleptic Gregorian calendar counted in days since
// 1970-01-01, as the schedule code needs them.
#pragma once

#include <cstdint>

namespace ombrel::calendar {

// Field values are only meaningful when they form a real date; days_in_month indexes by month
// without checking it.
struct Date {
  int64_t year = 1970;
  unsigned month = 1; // 1-12
  unsigned day = 1;   // 1-31
};

// a / b rounded towards minus infinity (b > 0).
constexpr int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero. For example, floor_div(-1, 7): the quotient is 0 and the
  // remainder is -1, so q becomes -1.
  int64_t q = a / b;
  if (a % b != 0 && a < 0) {
    --q;
  }
  return q;
}

constexpr bool is_leap_year(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, or the table read goes out of bounds.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts February, and a leap day, at the end of the year, so the day
  // of year needs no leap correction.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306, doe=135080;
  // 4*146097+135080=719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

constexpr Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<unsigned>(m),
          static_cast<unsigned>(d)};
}

// 1 = Sunday ... 7 = Saturday (1970-01-01 was a Thursday).
constexpr unsigned weekday(int64_t days) {
  // weekday(0) is 0-0+4+1=5 (Thursday). weekday(-1) is -1-0+4+1=4 (Wednesday). Using floor_div
  // keeps negative day counts correct.
  return static_cast<unsigned>(days - floor_div(days + 4, 7) * 7 + 4) + 1;
}

} // namespace ombrel::calendar
